// The virtual scanner's capabilities: values, constraints, labels and the containers that
// carry them to and from the application.
#pragma once

#include "platform/twain/TwainDefs.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kvtwain {

// One item of any type: numbers (FIX32 included) in num, frames in frame, strings in text.
struct CapValue {
    double num = 0;
    double frame[4] = {0, 0, 0, 0};
    std::string text;
    bool operator==(const CapValue& other) const;
};

struct Capability {
    TW_UINT16 id = 0;
    TW_UINT16 itemType = TWTY_UINT16;
    // The container that MSG_GET answers with.
    TW_UINT16 conType = TWON_ONEVALUE;
    bool settable = false;
    // Enumeration and array items; the current and default values of an enumeration are
    // items of this list.
    std::vector<CapValue> items;
    std::vector<CapValue> defaultItems;
    CapValue current;
    CapValue byDefault;
    double minimum = 0, maximum = 0, step = 1;
    std::string label;
    std::string help;
    std::vector<std::string> itemLabels;
};

// Bytes one item of the type takes in a container; unknown types count as 2.
std::size_t ItemSize(TW_UINT16 itemType);
bool IsStringType(TW_UINT16 itemType);
bool IsNumericType(TW_UINT16 itemType);
TW_FIX32 ToFix32(double value);
double FromFix32(TW_FIX32 value);
void PutItem(std::uint8_t* at, TW_UINT16 itemType, const CapValue& value);
CapValue GetItem(const std::uint8_t* at, TW_UINT16 itemType);

// What a capability call did: the return and condition codes, and the container it answered
// or took (for the journal).
struct CapResult {
    TW_UINT16 rc = TWRC_SUCCESS;
    TW_UINT16 cc = TWCC_SUCCESS;
    TW_UINT16 conType = 0;
    TW_UINT16 itemType = 0;
    TW_UINT32 numItems = 0;
};

// Malformed answers that a scenario asks for.
struct CapMalformations {
    TW_UINT16 oversizedEnumerationCap = 0;
    TW_UINT16 unterminatedStr32Cap = 0;
};

class CapabilityStore {
public:
    CapabilityStore();

    // Runs one DAT_CAPABILITY message. setAllowed tells whether the source is in a state that
    // takes SET and RESET.
    CapResult Handle(TW_UINT16 msg, TW_CAPABILITY& cap, bool setAllowed, const CapMalformations& bad);

    Capability* Find(TW_UINT16 id);
    const Capability* Find(TW_UINT16 id) const;
    double Number(TW_UINT16 id) const;
    void SetNumber(TW_UINT16 id, double value);
    // Adds the capability or replaces the one of its id.
    void Add(Capability cap);
    void Remove(TW_UINT16 id);

private:
    CapResult Get(TW_UINT16 msg, TW_CAPABILITY& cap, const CapMalformations& bad);
    CapResult Set(TW_CAPABILITY& cap);
    CapResult Reset(TW_CAPABILITY& cap);
    bool Accepts(const Capability& cap, const CapValue& value) const;

    std::map<TW_UINT16, Capability> caps_;
};

// Containers as new handle blocks of the shared memory registry; the receiver frees them.
TW_HANDLE MakeOneValue(TW_UINT16 itemType, const CapValue& value);
TW_HANDLE MakeEnumeration(TW_UINT16 itemType, const std::vector<CapValue>& items, TW_UINT32 current,
                          TW_UINT32 byDefault);
TW_HANDLE MakeArray(TW_UINT16 itemType, const std::vector<CapValue>& items);
TW_HANDLE MakeRange(TW_UINT16 itemType, double minimum, double maximum, double step, double byDefault,
                    double current);

}  // namespace kvtwain
