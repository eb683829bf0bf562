// The shared conventions of the client's engine methods, on an engine that hands texts back as
// the service's engine does.
#include <gtest/gtest.h>

#include <string>

#include "BrevantaService/TwainClientConventions.h"
#include "Pub/MemoryBlocks.h"

namespace {

// Checks the helpers in ClientOps on a bare engine with no client behind it. Each test plants a
// value in the output parameter and, where the error code matters, an old code in the engine, then
// looks at what the helper left in both. Texts travel as blocks that TextEngine makes in GenString
// and Taken copies and frees.
class TextEngine : public CBrowserAddOnBase {
public:
    TextEngine() : CBrowserAddOnBase(nullptr, BrowserAddOnService) {}
    void GenString(void** out, char* text, signed char reset) override {
        if (!out || !text) return;
        if (void* block = NewStringBlock(text, reset)) *out = block;
    }
};

// Frees the block, so the caller's pointer is dead afterwards. A null pointer becomes "(null)",
// which makes a missing text fail the comparison instead of crashing std::string.
std::string Taken(char* block) {
    std::string text = block ? block : "(null)";
    if (block) GlobalFree(block);
    return text;
}

TEST(ClientConventions, AnswersAreOneOrZeroAndOnlyOneIsTrue) {
    signed char out = 7;
    ClientOps::Answer(&out, true);
    EXPECT_EQ(out, 1);
    ClientOps::Answer(&out, false);
    EXPECT_EQ(out, 0);
    // Passes by returning at all, since a null output has nowhere to put the answer.
    ClientOps::Answer(nullptr, true);
    for (int value : {-1, 0, 2, 127}) EXPECT_FALSE(ClientOps::IsOne(static_cast<signed char>(value))) << value;
    EXPECT_TRUE(ClientOps::IsOne(1));
    EXPECT_EQ(ClientOps::OneOrZero(2), 0);
    ClientOps::Put(static_cast<int*>(nullptr), 3);
}

TEST(ClientConventions, TheCodeLeftBelongsToTheCall) {
    TextEngine engine;
    signed char out = 9;
    engine.SetErrorCode(-1033);
    ClientOps::Perform(engine, &out, [] { return true; });
    EXPECT_EQ(out, 1);
    EXPECT_EQ(engine.m_nErrorCode, 0);

    // A refused check keeps its own code and runs nothing.
    bool ran = false;
    engine.SetErrorCode(-2134);
    ClientOps::PerformAllowed(engine, false, &out, [&] { return ran = true; });
    EXPECT_FALSE(ran);
    EXPECT_EQ(out, 0);
    EXPECT_EQ(engine.m_nErrorCode, -2134);

    // A flag is true only when the read succeeded and the value is true.
    struct Case {
        bool done, value;
        signed char want;
    };
    // The first case leaves out at 1, so the second must actively write 0. In the third the lambda
    // sets the value to true but reports failure, and the answer is still 0.
    for (Case c : {Case{true, true, 1}, Case{true, false, 0}, Case{false, true, 0}, Case{false, false, 0}}) {
        engine.SetErrorCode(-1031);
        ClientOps::ReadFlag(engine, &out, [&](bool* v) {
            *v = c.value;
            return c.done;
        });
        EXPECT_EQ(out, c.want) << c.done << c.value;
        EXPECT_EQ(engine.m_nErrorCode, 0);
    }
}

TEST(ClientConventions, TextsAreCutToTheirFieldAndHandedBack) {
    char identity[34];
    std::string forty(40, 'm');
    ClientOps::CopyText(identity, forty.c_str(), ClientOps::kIdentityText);
    EXPECT_EQ(std::string(identity), forty.substr(0, 33));
    ClientOps::CopyText(identity, nullptr, ClientOps::kIdentityText);
    EXPECT_EQ(std::string(identity), "");
    // A limit beyond the field is held to the field.
    char small[8];
    // The field has 8 bytes, so 7 characters and the terminator fit, although the limit given is
    // 100.
    ClientOps::CopyText(small, forty.c_str(), 100);
    EXPECT_EQ(std::string(small), forty.substr(0, 7));

    TextEngine engine;
    char* text = nullptr;
    engine.SetErrorCode(-1033);
    ClientOps::HandBack(engine, &text, "abc");
    EXPECT_EQ(Taken(text), "abc");
    EXPECT_EQ(engine.m_nErrorCode, 0);
    text = nullptr;
    engine.SetErrorCode(-1033);
    // The last argument, false, keeps the old code -1033, where the call above cleared it.
    ClientOps::HandBack(engine, &text, std::string("kept"), false);
    EXPECT_EQ(Taken(text), "kept");
    EXPECT_EQ(engine.m_nErrorCode, -1033);
    ClientOps::HandBack(engine, nullptr, "x");
    EXPECT_EQ(engine.m_nErrorCode, 0);

    // With no terminator in the array, its size of 4 has to end the read.
    char unterminated[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(ClientOps::FieldText(unterminated), "abcd");
}

}  // namespace
