// Reply and event texts byte for byte, re-read by Python's JSON parser; the styled form
// against jsoncpp's own StyledWriter; and the command texts made from HTTP requests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <unistd.h>

#include "BrevantaService/JsonCommand.h"

namespace fs = std::filesystem;

namespace {

Json::Value Read(const std::string& text)
{
    JsonCommand command;
    EXPECT_TRUE(command.SetJsonString("{\"v\":" + text + "}")) << text;
    Json::Value* value = command.GetJsonValue("v");
    Json::Value copy = value ? *value : Json::Value();
    delete value;
    return copy;
}

// Python's parser reads the text and writes it back in its own form, which we read again:
// both parsers must agree on every value.
void ExpectPythonReadsTheSame(const std::string& text)
{
    char dir[] = "/tmp/jsonreplyXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    fs::path in = fs::path(dir) / "in.json", out = fs::path(dir) / "out.json";
    std::ofstream(in, std::ios::binary) << text;
    std::string command = "/usr/bin/python3 -c 'import json, sys\n"
                          "v = json.loads(open(sys.argv[1], \"rb\").read().decode(\"utf-8\"))\n"
                          "open(sys.argv[2], \"w\", encoding=\"utf-8\").write(json.dumps(v, ensure_ascii=False))' " +
                          in.string() + " " + out.string();
    ASSERT_EQ(std::system(command.c_str()), 0) << text;
    std::ifstream file(out, std::ios::binary);
    std::string back((std::istreambuf_iterator<char>(file)), {});
    fs::remove_all(dir);
    EXPECT_EQ(Read(back), Read(text)) << text << "\nPython gave: " << back;
}

} // namespace

TEST(JsonReply, GoldenTexts)
{
    Json::Value five(5), text("quote \" back \\ tab \t end"), unicode("\xe6\x97\xa5\xe6\x9c\xac \xc3\xa9");
    Json::Value tenth(0.1), third(1.0 / 3), two(2.0), small(-1.5e-7), big(1e21), handle(1234567);
    Json::Value nothing, flag(false), nested(Json::objectValue);
    nested["b"] = 2;
    nested["a"] = Json::Value(Json::arrayValue);
    Json::Value longList(Json::arrayValue);
    for (int i = 0; i < 30; ++i)
        longList.append(i * 1000);

    struct Case {
        std::string id, name;
        std::vector<Json::Value*> results;
        bool isEvent;
        int code;
        std::string description;
        std::string expected;
    } cases[] = {
        {"c1", "GetImage", {}, false, 0, "", "{\n   \"id\" : \"c1\",\n   \"method\" : \"GetImage\"\n}\n"},
        {"c1", "SetValue", {&five}, false, -2201, "Invalid value.",
         "{\n   \"description\" : \"Invalid value.\",\n   \"exception\" : -2201,\n   \"id\" : \"c1\",\n"
         "   \"method\" : \"SetValue\",\n   \"result\" : [ 5 ]\n}\n"},
        {"c2", "OnPostTransfer", {&handle, &flag}, true, -1001, "General failure.",
         "{\n   \"description\" : \"General failure.\",\n   \"event\" : \"OnPostTransfer\",\n   \"exception\" : -1001,\n"
         "   \"id\" : \"c2\",\n   \"result\" : [ 1234567, false ]\n}\n"},
        {"c3", "GetText", {&text, &unicode, &nothing}, false, 0, "ignored",
         "{\n   \"id\" : \"c3\",\n   \"method\" : \"GetText\",\n"
         "   \"result\" : [ \"quote \\\" back \\\\ tab \\t end\", \"\xe6\x97\xa5\xe6\x9c\xac \xc3\xa9\", null ]\n}\n"},
        {"c4", "GetReals", {&tenth, &third, &two, &small, &big}, false, 0, "",
         "{\n   \"id\" : \"c4\",\n   \"method\" : \"GetReals\",\n"
         "   \"result\" : [ 0.1, 0.3333333333333333, 2.0, -1.5e-07, 1e+21 ]\n}\n"},
        {"c5", "GetInfo", {&nested, &longList}, false, 0, "",
         "{\n   \"id\" : \"c5\",\n   \"method\" : \"GetInfo\",\n   \"result\" : [\n      {\n         \"a\" : [],\n"
         "         \"b\" : 2\n      },\n      [\n         0,\n         1000,\n         2000,\n         3000,\n"
         "         4000,\n         5000,\n         6000,\n         7000,\n         8000,\n         9000,\n"
         "         10000,\n         11000,\n         12000,\n         13000,\n         14000,\n         15000,\n"
         "         16000,\n         17000,\n         18000,\n         19000,\n         20000,\n         21000,\n"
         "         22000,\n         23000,\n         24000,\n         25000,\n         26000,\n         27000,\n"
         "         28000,\n         29000\n      ]\n   ]\n}\n"},
    };
    for (const Case& c : cases) {
        std::string reply = JsonCommand::Encode(c.id, c.name, c.results, c.isEvent, c.code, c.description);
        EXPECT_EQ(reply, c.expected);
        ExpectPythonReadsTheSame(reply);
    }
}

// Texts that are not UTF-8 (a file name in another encoding, a system error text) reach the
// page as valid UTF-8 with U+FFFD in place of each ill-formed part. Python decodes every reply
// strictly and must find the text that its own decoder makes of the bytes with "replace".
TEST(JsonReply, BytesThatAreNotUtf8BecomeReplacementCharacters)
{
    const std::vector<std::string> inputs = {
        "\xff\xfe",
        "scan \xe9t\xe9.tif",       // Latin-1
        "ok \xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x93\x84",  // valid: kept as it is
        "\xc0\xaf",                // overlong
        "\xe0\x80\xaf",           // overlong, three bytes
        "\xed\xa0\x80",           // a surrogate
        "\xf4\x90\x80\x80",       // beyond U+10FFFF
        "\xe6\x97",                // cut short at the end
        "\xe6\x97x\xf0\x9f\x93",  // cut short in the middle and at the end
        "\x80\xbf",                // stray continuation bytes
        "a\xf5" "b\xf8" "c",
    };
    char dir[] = "/tmp/jsonutf8XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    for (size_t i = 0; i < inputs.size(); ++i) {
        Json::Value value(inputs[i]);
        std::string reply = JsonCommand::Encode("c\xff", "GetName", {&value}, false, -3005, "gone \xff.");
        std::ofstream(fs::path(dir) / ("in" + std::to_string(i)), std::ios::binary) << inputs[i];
        std::ofstream(fs::path(dir) / ("reply" + std::to_string(i)), std::ios::binary) << reply;
    }
    std::string command = "/usr/bin/python3 -c 'import json, sys, os\n"
                          "d = sys.argv[1]\n"
                          "for i in range(int(sys.argv[2])):\n"
                          "    raw = open(os.path.join(d, \"in%d\" % i), \"rb\").read()\n"
                          "    reply = json.loads(open(os.path.join(d, \"reply%d\" % i), \"rb\").read().decode(\"utf-8\"))\n"
                          "    want = raw.decode(\"utf-8\", \"replace\")\n"
                          "    assert reply[\"result\"] == [want], (i, reply, want)\n"
                          "    assert reply[\"id\"] == \"c\\ufffd\" and reply[\"description\"] == \"gone \\ufffd.\", reply\n"
                          "' " + std::string(dir) + " " + std::to_string(inputs.size());
    EXPECT_EQ(std::system(command.c_str()), 0);
    fs::remove_all(dir);

    Json::Value pair("\xff\xfe");
    EXPECT_EQ(JsonCommand::Encode("c", "GetName", {&pair}, false, 0, ""),
              "{\n   \"id\" : \"c\",\n   \"method\" : \"GetName\",\n"
              "   \"result\" : [ \"\xef\xbf\xbd\xef\xbf\xbd\" ]\n}\n");
    Json::Value member(Json::objectValue);
    member["k\xfe"] = 1;  // member names too
    EXPECT_EQ(JsonCommand::EncodeFun("Run", "id=a\xff&p=%22x%22"), "{\"id\":\"a\xef\xbf\xbd\",\"method\":\"Run\",\"parameter\":\"%22x%22\"}");
    EXPECT_NE(JsonCommand::StyledText(member).find("\"k\xef\xbf\xbd\" : 1"), std::string::npos);
}

TEST(JsonReply, SessionForm)
{
    Json::Value one(1);
    EXPECT_EQ(JsonCommand::Encode("s", "o", "Run", {&one}, false, 0, "x"),
              "{\n   \"description\" : \"Successful\",\n   \"exception\" : 0,\n   \"method\" : \"Run\",\n"
              "   \"object\" : \"o\",\n   \"result\" : [ 1 ],\n   \"session\" : \"s\"\n}\n");
    EXPECT_EQ(JsonCommand::Encode("s", "o", "OnRun", {}, true, -3, "Bad."),
              "{\n   \"description\" : \"Bad.\",\n   \"event\" : \"OnRun\",\n   \"exception\" : -3,\n"
              "   \"object\" : \"o\",\n   \"session\" : \"s\"\n}\n");
}

TEST(JsonReply, StyledFormEqualsStyledWriterForPlainTrees)
{
    // jsoncpp's StyledWriter writes the reply form; it differs from ours only in what we settle
    // otherwise (UTF-8 as it stands, 16 significant digits), so trees of ASCII texts and whole
    // numbers must come out identical.
    std::mt19937 gen(3);
    std::function<Json::Value(int)> make = [&](int depth) -> Json::Value {
        switch (gen() % (depth > 3 ? 4 : 7)) {
        case 0:
            return Json::Value(static_cast<int>(gen() % 200000) - 100000);
        case 1:
            return Json::Value(std::string(gen() % 30, static_cast<char>('a' + gen() % 26)));
        case 2:
            return Json::Value(gen() % 2 == 0);
        case 3:
            return Json::Value();
        case 4:
        case 5: {
            Json::Value list(Json::arrayValue);
            for (unsigned i = gen() % 12; i > 0; --i)
                list.append(make(depth + 1));
            return list;
        }
        default: {
            Json::Value object(Json::objectValue);
            for (unsigned i = gen() % 6; i > 0; --i)
                object[std::string(1 + gen() % 8, static_cast<char>('a' + gen() % 26))] = make(depth + 1);
            return object;
        }
        }
    };
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Json::StyledWriter writer;
    for (int i = 0; i < 3000; ++i) {
        Json::Value tree = make(0);
        ASSERT_EQ(JsonCommand::StyledText(tree), writer.write(tree));
    }
#pragma GCC diagnostic pop
}

TEST(JsonUrl, QuerySplitting)
{
    auto params = JsonCommand::GetURLParamters("id=a&index=3&id=b&flag&=v");
    EXPECT_EQ(params, (std::map<std::string, std::string>{{"id", "a"}, {"index", "3"}, {"", "v"}}));
    params = JsonCommand::GetURLParamters("a=1=2&b=%20+x&");
    EXPECT_EQ(params, (std::map<std::string, std::string>{{"a", "1=2"}, {"b", "%20+x"}}));
    EXPECT_TRUE(JsonCommand::GetURLParamters("").empty());
}

TEST(JsonUrl, ImageRequests)
{
    struct Case {
        const char* query;
        const char* expected;
    } cases[] = {
        {"id=abc&index=2&width=100&height=80",
         "{\n   \"id\" : \"abc\",\n   \"method\" : \"GetImageByIndex\",\n   \"parameter\" : [ 2, 100, 80 ]\n}\n"},
        {"id=abc", "{\n   \"id\" : \"abc\",\n   \"method\" : \"GetImageByIndex\"\n}\n"},
        {"id=abc&index=x", "{\n   \"id\" : \"abc\",\n   \"method\" : \"GetImageByIndex\",\n   \"parameter\" : [ 0 ]\n}\n"},
        {"width=5&id=a\"b&act=1",
         "{\n   \"id\" : \"a\\\"b\",\n   \"method\" : \"GetImageByIndex\",\n   \"parameter\" : [ 5, 1 ]\n}\n"},
        {"index=2", ""},
        {"id=", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        std::string text = JsonCommand::ParseURL(c.query);
        EXPECT_EQ(text, c.expected) << c.query;
        if (!text.empty())
            ExpectPythonReadsTheSame(text);
    }
}

TEST(JsonUrl, LocalFileRequest)
{
    std::string text = JsonCommand::GetDiskFileJson("/tmp/my scans/\xc3\xa9t\xc3\xa9 \"1\".pdf");
    EXPECT_EQ(text, "{\n   \"id\" : \"0\",\n   \"method\" : \"GetFile\",\n"
                    "   \"parameter\" : [ \"/tmp/my scans/\xc3\xa9t\xc3\xa9 \\\"1\\\".pdf\" ]\n}\n");
    ExpectPythonReadsTheSame(text);
    JsonCommand command(text);
    EXPECT_EQ(command.GetFunctionName(), "GetFile");
    EXPECT_EQ(JsonCommand::ConvertString(std::unique_ptr<Json::Value>(command.GetParameter(0)).get()),
              "/tmp/my scans/\xc3\xa9t\xc3\xa9 \"1\".pdf");
}

TEST(JsonUrl, OtherQueryEncoders)
{
    EXPECT_EQ(JsonCommand::EncodeURL("id=a&index=3&thumbnail=true"),
              "{\n   \"id\" : \"a\",\n   \"method\" : \"GetImageByIndex\",\n   \"parameter\" : [ 3, true ]\n}\n");
    EXPECT_EQ(JsonCommand::EncodeURL("id=a&index=3&thumbnail=yes"),
              "{\n   \"id\" : \"a\",\n   \"method\" : \"GetImageByIndex\",\n   \"parameter\" : [ 3, false ]\n}\n");
    EXPECT_EQ(JsonCommand::EncodeURL("id=a&index=3"), "");

    EXPECT_EQ(JsonCommand::EncodeFun("Scan", "id=a&p=[1,\"x\"]"), "{\"id\":\"a\",\"method\":\"Scan\",\"parameter\":[1,\"x\"]}");
    EXPECT_EQ(JsonCommand::EncodeFun("Scan", "id=a"), "{\"id\":\"a\",\"method\":\"Scan\"}");
    EXPECT_EQ(JsonCommand::EncodeFun("Scan", "p=1"), "");
    EXPECT_EQ(JsonCommand::EncodeFun("Scan", "nothing"), "");
    // Neither the id nor "p" can add members of their own.
    std::string text = JsonCommand::EncodeFun("Scan", "id=a\",\"method\":\"Evil&p=1,\"id\":\"x\"");
    JsonCommand command(text);
    EXPECT_EQ(command.GetClientID(), "a\",\"method\":\"Evil");
    EXPECT_EQ(command.GetFunctionName(), "Scan");
    EXPECT_EQ(command.GetParameterCount(), 0);
    ExpectPythonReadsTheSame(text);
}
