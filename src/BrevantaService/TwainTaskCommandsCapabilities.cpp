// Capability negotiation: the operations that fetch and write the selected capability in the
// worker, and the fields of the capability model in this process.
#include "BrevantaService/TwainTaskCommandRows.h"

namespace commandrows {

// Builds the table anew on each call and returns it by value. A row pairs the command's name with
// its kind and a handler made from a CTwainClient member. In a Method row the first template
// argument is the reply's type and the rest are the parameters in order, so Double, Int, Double
// takes an index and a value and answers a real.
std::vector<SRow> CapabilityRows() {
    using C = CTwainClient;
    // The kind and the handler's template must agree in a new row: P goes with Property and a
    // getter and setter pair, R with ReadOnly and a getter alone, M with Answer, Fetch or Method.
    constexpr EKind M = EKind::Method, P = EKind::Property, R = EKind::ReadOnly;
    return {
        {"CapGet", M, Answer(&C::CapGet)},
        {"CapGetCurrent", M, Answer(&C::CapGetCurrent)},
        {"CapGetDefault", M, Answer(&C::CapGetDefault)},
        {"CapSet", M, Answer(&C::CapSet)},
        {"CapReset", M, Answer(&C::CapReset)},
        {"CapIfSupported", M, Answer<Int>(&C::CapIfSupported)},
        {"CapGetFrameLeft", M, Fetch<Float, Short>(&C::CapGetFrameLeft)},
        {"CapGetFrameTop", M, Fetch<Float, Short>(&C::CapGetFrameTop)},
        {"CapGetFrameRight", M, Fetch<Float, Short>(&C::CapGetFrameRight)},
        {"CapGetFrameBottom", M, Fetch<Float, Short>(&C::CapGetFrameBottom)},
        {"CapSetFrame", M, Answer<Short, Float, Float, Float, Float>(&C::CapSetFrame, ECountLog::LongFromFour)},
        {"GetCapItems", M, Fetch<Double, Int>(&C::GetCapItems)},
        // The outcome of these two is in the reply's code only: the first always answers the
        // real 0, the second the text it was given.
        {"SetCapItems", M,
         Method<Double, Int, Double>([](C& client, int index, double value) {
             client.SetCapItems(index, value);
             // The decimal point matters: the lambda's return type is deduced, and a plain 0 would
             // make it int where the row declares Double.
             return 0.0;
         })},
        {"GetCapItemsString", M, Fetch<String, Int>(&C::GetCapItemsString)},
        {"SetCapItemsString", M,
         Method<String, Int, String>([](C& client, int index, const char* text) {
             client.SetCapItemsString(index, text);
             // The copy makes the deduced return type a string that owns its text, not a pointer
             // into the argument.
             return std::string(text);
         })},
        {"Capability", P, Property<Int>(&C::GetCapability, &C::SetCapability)},
        {"CapCurrentIndex", P, Property<Int>(&C::GetCapCurrentIndex, &C::SetCapCurrentIndex)},
        {"CapCurrentValue", P, Property<Double>(&C::GetCapCurrentValue, &C::SetCapCurrentValue)},
        {"CapDefaultIndex", R, ReadOnly<Int>(&C::GetCapDefaultIndex)},
        {"CapDefaultValue", R, ReadOnly<Double>(&C::GetCapDefaultValue)},
        {"CapMaxValue", P, Property<Double>(&C::GetCapMaxValue, &C::SetCapMaxValue)},
        {"CapMinValue", P, Property<Double>(&C::GetCapMinValue, &C::SetCapMinValue)},
        {"CapNumItems", P, Property<Int>(&C::GetCapNumItems, &C::SetCapNumItems)},
        {"CapStepSize", P, Property<Double>(&C::GetCapStepSize, &C::SetCapStepSize)},
        {"CapType", P, Property<Int>(&C::GetCapType, &C::SetCapType)},
        {"CapValue", P, Property<Double>(&C::GetCapValue, &C::SetCapValue)},
        {"CapValueString", P,
         Property<String>(&C::GetCapValueString, &C::SetCapValueString, "Invalid parameter type.")},
        {"CapValueType", P, Property<Short>(&C::GetCapValueType, &C::SetCapValueType)},
    };
}

}  // namespace commandrows

// These rows carry a kind as well as a name and a handler, and MakeGroup turns them into the
// SCommandGroup.
SCommandGroup CapabilityCommandGroup() { return commandrows::MakeGroup("capabilities", commandrows::CapabilityRows()); }
