// One call into an add-on library: loaded on construction, released on destruction, so every
// path out of a wrapper call releases it.
#pragma once

#include "Pub/AddOnBase.h"

class CAddOnCall {
public:
    // -2126 is the code of a missing library or entry point.
    static constexpr int kMissing = -2126;

    explicit CAddOnCall(CAddOnBase& addOn);
    ~CAddOnCall();
    CAddOnCall(const CAddOnCall&) = delete;
    CAddOnCall& operator=(const CAddOnCall&) = delete;

    bool Loaded() const { return m_hLibrary != nullptr; }
    // The entry point, or null with the error text built from format (one "%s": the name).
    void* Entry(const char* name, const char* format);
    // Sets the error text of a library that did not load.
    int Missing();
    // The library file tried last.
    const char* Path() const { return m_szPath; }

private:
    CAddOnBase& m_addOn;
    char m_szPath[1024] = {};
    void* m_hLibrary = nullptr;
};
