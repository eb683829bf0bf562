// The habits that every engine method of the client shares, written once: the error code is
// cleared before the work so that the code left afterwards belongs to this call; success goes
// back through a signed char as 1 or 0; a boolean setter takes only 1 as true; a text goes back
// as a new block through the engine's GenString; a text setter cuts to its field's limit.
//
// The helpers take the engine by its facade so that they serve every method group of the
// client alike. They never take a lock: the buffer, the image operator and the worker
// bookkeeping lock what they share.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "BrowserAddOn/BrowserAddOnBase.h"
#include "Pub/FileCalls.h"

namespace ClientOps {

// Character limits of the fixed text fields (the fields hold one byte more for the zero).
constexpr std::size_t kIdentityText = 33;  // manufacturer, product family and name, version
constexpr std::size_t kItemText = 255;     // the capability item strings
constexpr std::size_t kValueText = 254;    // the one-value string, the PDF information fields
constexpr std::size_t kAccountText = 256;  // FTP user name, password and proxy

// 1 or 0 through out; a null out is left alone.
inline void Answer(signed char* out, bool ok) {
    if (out) *out = ok ? 1 : 0;
}

// A boolean setter's value: only 1 counts as true.
constexpr bool IsOne(signed char value) { return value == 1; }
constexpr signed char OneOrZero(signed char value) { return value == 1 ? 1 : 0; }

// Writes value through a typed out argument; a null pointer is left alone.
template <class T, class V>
void Put(T* out, V value) {
    if (out) *out = static_cast<T>(value);
}

// So that the code left after the call belongs to it.
inline void ClearError(CBrowserAddOnBase& engine) { engine.CBrevantaBase::SetErrorCode(0); }

// Clears the code, runs the engine call and answers its success through out.
template <class Call>
void Perform(CBrowserAddOnBase& engine, signed char* out, Call&& call) {
    ClearError(engine);
    Answer(out, static_cast<bool>(std::forward<Call>(call)()));
}

// The form of a method behind a permission check: allowed is the check's answer, which left
// its own code on refusal. A refused call does no other work and answers false; an allowed one
// clears the code and runs.
template <class Call>
void PerformAllowed(CBrowserAddOnBase& engine, bool allowed, signed char* out, Call&& call) {
    if (!allowed) {
        Answer(out, false);
        return;
    }
    Perform(engine, out, std::forward<Call>(call));
}

// A flag read through an engine call that fills a bool: out is true only when the read
// succeeded and the value is true.
template <class Read>
void ReadFlag(CBrowserAddOnBase& engine, signed char* out, Read&& read) {
    ClearError(engine);
    bool value = false;
    bool done = std::forward<Read>(read)(&value);
    Answer(out, done && value);
}

// A value read through an engine call that fills it; out gets what the call left, the
// engine's code tells whether it succeeded.
template <class T, class Read>
void ReadValue(CBrowserAddOnBase& engine, T* out, Read&& read) {
    ClearError(engine);
    T value{};
    std::forward<Read>(read)(&value);
    Put(out, value);
}

// A text handed back as a new UTF-8 block through the engine's GenString, which the caller
// frees. reset clears the code first. A null out receives nothing, but the code is cleared
// all the same.
inline void HandBack(CBrowserAddOnBase& engine, char** out, const char* text, bool reset = true) {
    if (!out) {
        if (reset) ClearError(engine);
        return;
    }
    engine.GenString(reinterpret_cast<void**>(out), const_cast<char*>(text ? text : ""), reset ? 1 : 0);
}
inline void HandBack(CBrowserAddOnBase& engine, char** out, const std::string& text, bool reset = true) {
    HandBack(engine, out, text.c_str(), reset);
}

// The text of a fixed field that may lack its zero (a source's identity fields).
template <std::size_t N>
std::string FieldText(const char (&field)[N]) {
    std::size_t length = 0;
    while (length < N && field[length] != '\0') ++length;
    return std::string(field, length);
}

// Copies text into a fixed field keeping at most keep characters, as lstrcpyn cuts; a null
// text stores the empty one. The limit never exceeds the field.
template <std::size_t N>
void CopyText(char (&field)[N], const char* text, std::size_t keep) {
    static_assert(N > 0);
    std::size_t size = keep + 1 < N ? keep + 1 : N;
    lstrcpyn(field, text ? text : "", static_cast<unsigned long>(size));
}

}  // namespace ClientOps
