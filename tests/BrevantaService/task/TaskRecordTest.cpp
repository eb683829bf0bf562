/*
 * Pins down the byte layout of task records and of the event payloads that travel with them.
 * Expected bytes come from Python's struct module, so the layout is checked against an independent
 * encoder and not against the code's own reader. Payloads are also written, read back and compared
 * field by field. The last test feeds the readers overlong, truncated and missing input, where a
 * text may be shortened but an incomplete payload must be refused.
 */
#include "BrevantaService/TaskRecord.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Pub/MemoryBlocks.h"
#include "tests/common/BlockGuard.h"
#include "tests/common/TestSupport.h"

namespace {

// Writes the high half of each byte first, as Python's hex() does, so 0x2f becomes "2f" and the
// two texts can be compared directly.
std::string Hex(const void* data, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < length; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// What Python's struct module makes of an expression, as hexadecimal digits.
std::string PythonPack(const std::string& expression)
{
    // The expression sits inside double quotes on a shell command line, so it must use single
    // quotes for its Python strings and contain no double quote, dollar sign or backtick.
    auto run = kvtest::Shell("python3 -c \"import struct; print((" + expression + ").hex())\"");
    EXPECT_EQ(run.status, 0) << run.out;
    while (!run.out.empty() && (run.out.back() == '\n' || run.out.back() == '\r')) run.out.pop_back();
    return run.out;
}

TEST(TaskRecord, BytesMatchPythonStructPack)
{
    // Each field is set, so the comparison does not depend on what a new record holds. A field
    // added to the record needs a value here and a letter in the format.
    STask task;
    task.m_nIdentifier = 304;
    task.m_nSequenceId = -7;
    task.m_nStatus = TASK_STATUS_RESULT;
    // The bytes of the handles all differ, so a swapped field or a wrong byte order shows up. The
    // format's '<' means little-endian without padding, which makes the record 59 bytes.
    task.m_hClientEvent = 0x1122334455667788ull;
    task.m_hWorkerEvent = 0x0102030405060708ull;
    task.m_nPayloadLength = 0xfffffffeu;
    task.m_pPayload = 0x8877665544332211ull;
    task.m_nEvent = BROKER_EVENT_POST_LOAD;
    task.m_nErrorCode = -2130;
    task.m_nIndex = 32766;
    task.m_bShowUI = 1;
    task.m_nInProcess = -2;
    task.m_nFrom = TASK_FROM_WEBCAM;
    EXPECT_EQ(Hex(&task, sizeof(task)),
              PythonPack("struct.pack('<iiiQQIQiiiBhi', 304, -7, 3, 0x1122334455667788, 0x0102030405060708, "
                         "0xfffffffe, 0x8877665544332211, 21, -2130, 32766, 1, -2, 1)"));
}

TEST(TaskRecord, EmptyRecordAndWireCopy)
{
    STask empty = MakeEmptyTask();
    EXPECT_EQ(Hex(&empty, sizeof(empty)),
              PythonPack("struct.pack('<iiiQQIQiiiBhi', 0, -1, 0, 0, 0, 0, 0, 11, 0, -1, 0, 0, 0)"));

    STask task = empty;
    task.m_hClientEvent = 0x7f0000001000ull;
    task.m_pPayload = 0x7f0000002000ull;
    task.m_nPayloadLength = 12;
    // Handles and pointers mean nothing in another process: a handle that is set becomes 1, one
    // that is not stays 0, and the payload pointer is cleared. The length stays, as the receiver
    // needs it to know how much payload follows.
    STask wire = TaskForWire(task);
    EXPECT_EQ(+wire.m_hClientEvent, 1u);
    EXPECT_EQ(+wire.m_hWorkerEvent, 0u);
    EXPECT_EQ(+wire.m_pPayload, 0u);
    EXPECT_EQ(+wire.m_nPayloadLength, 12u);
}

TEST(TaskRecord, EventPayloadsRoundTrip)
{
    SPostLoadInfo load{};
    std::strcpy(load.szFolder, "/home/u/scans");
    std::strcpy(load.szFileName, "page 1.tif");
    load.nImageType = 2;
    load.nErrorCode = -1081;
    std::strcpy(load.szErrorText, "TIFF format error or not supported.");
    unsigned length = 0;
    // Each writer overwrites the shared length, so a payload must be read back before the next one
    // is written.
    kvtest::BlockGuard loadBlock(WritePostLoadPayload(load, &length));
    ASSERT_NE(loadBlock.block, nullptr);
    SPostLoadInfo loadBack;
    ASSERT_TRUE(ReadPostLoadPayload(loadBlock.block, length, &loadBack));
    EXPECT_STREQ(loadBack.szFolder, load.szFolder);
    EXPECT_STREQ(loadBack.szFileName, load.szFileName);
    EXPECT_EQ(loadBack.nImageType, 2);
    EXPECT_EQ(loadBack.nErrorCode, -1081);
    EXPECT_STREQ(loadBack.szErrorText, load.szErrorText);

    SFilePathInfo path{};
    path.bSave = 1;
    path.nCount = 3;
    path.nIndex = 2;
    std::strcpy(path.szFolder, "/tmp");
    std::strcpy(path.szFileName, "a.pdf");
    // A text is framed by a four-byte length and has no terminator: 1 + 4 + 4, then 4 + 4 for
    // "/tmp" and 4 + 5 for "a.pdf", 26 bytes in all.
    kvtest::BlockGuard pathBlock(WriteFilePathPayload(path, &length));
    // uint8 flag, two int32, two framed texts
    EXPECT_EQ(Hex(pathBlock.block, length),
              PythonPack("struct.pack('<Bii', 1, 3, 2) + struct.pack('<I', 4) + b'/tmp' + struct.pack('<I', 5) + "
                         "b'a.pdf'"));
    SFilePathInfo pathBack;
    ASSERT_TRUE(ReadFilePathPayload(pathBlock.block, length, &pathBack));
    EXPECT_EQ(pathBack.bSave, 1);
    EXPECT_EQ(pathBack.nCount, 3);
    EXPECT_EQ(pathBack.nIndex, 2);
    EXPECT_STREQ(pathBack.szFileName, "a.pdf");

    SOperateStatusInfo status{};
    status.nValue = 55;
    std::strcpy(status.szText, "Encoding");
    kvtest::BlockGuard statusBlock(WriteOperateStatusPayload(status, &length));
    EXPECT_EQ(Hex(statusBlock.block, length), PythonPack("struct.pack('<iI', 55, 8) + b'Encoding'"));
    SOperateStatusInfo statusBack;
    // The payload holds no terminating zero, so the reader has to add it for the text comparison
    // to work.
    ASSERT_TRUE(ReadOperateStatusPayload(statusBlock.block, length, &statusBack));
    EXPECT_EQ(statusBack.nValue, 55);
    EXPECT_STREQ(statusBack.szText, "Encoding");
}

TEST(TaskRecord, LongTextsAreCutAndShortPayloadsRefused)
{
    // A peer may send a text longer than the field: the reader keeps 1,023 bytes and reads the
    // following fields from the right place.
    std::string longText(5000, 'x');
    // Built by hand because the writer cannot produce a text longer than its field. The order is
    // folder, file name, image type, error code, error text: 5,021 bytes in all.
    std::vector<uint8_t> bytes;
    auto put32 = [&](uint32_t v) { bytes.insert(bytes.end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 4); };
    put32(static_cast<uint32_t>(longText.size()));
    bytes.insert(bytes.end(), longText.begin(), longText.end());
    put32(1);
    bytes.push_back('f');
    put32(4);
    put32(static_cast<uint32_t>(-5));
    put32(0);
    SPostLoadInfo info;
    ASSERT_TRUE(ReadPostLoadPayload(bytes.data(), static_cast<unsigned>(bytes.size()), &info));
    EXPECT_EQ(std::strlen(info.szFolder), 1023u);
    // Reading "f" here shows that the reader moved on by the 5,000 bytes the length states, not by
    // the 1,023 it kept.
    EXPECT_STREQ(info.szFileName, "f");
    EXPECT_EQ(info.nImageType, 4);
    EXPECT_EQ(info.nErrorCode, -5);

    // Every cut of the record is refused, never read past.
    for (size_t cut = 0; cut < bytes.size(); cut += 97) {
        // A copy of just the cut bytes, so that reading past the cut would leave the vector and
        // not quietly find the rest of the record.
        std::vector<uint8_t> shortCopy(bytes.begin(), bytes.begin() + static_cast<long>(cut));
        EXPECT_FALSE(ReadPostLoadPayload(shortCopy.data(), static_cast<unsigned>(cut), &info)) << cut;
    }
    // A length that claims more than there is.
    uint32_t hostile[2] = {7, 0x7fffffffu};
    SOperateStatusInfo status;
    // The value 7 is complete, but the text's length claims 0x7fffffff bytes when none are left in
    // the 8-byte payload.
    EXPECT_FALSE(ReadOperateStatusPayload(hostile, sizeof(hostile), &status));
    SFilePathInfo nothing;
    // A null payload of length 0 is refused like any other short one.
    EXPECT_FALSE(ReadFilePathPayload(nullptr, 0, &nothing));

    // The writer cuts as the reader does.
    SOperateStatusInfo big{};
    big.nValue = 1;
    // The last byte stays zero from the initialisation, so the text is the longest the field can
    // hold: 1,023 characters.
    std::memset(big.szText, 'y', sizeof(big.szText) - 1);
    unsigned length = 0;
    kvtest::BlockGuard block(WriteOperateStatusPayload(big, &length));
    // Value, length prefix and text make 1,031 bytes; the terminator is not sent.
    EXPECT_EQ(length, 4u + 4u + 1023u);
}

}  // namespace
