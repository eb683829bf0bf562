// The worker's image and file operations with both real sides: a service-side engine
// (CTwainClient) hands its file operations to a real worker process over the real socket. Where
// a test must see the traffic itself, a relay between the two records every record it passes
// on; the files are checked with the reference tools.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "BrevantaService/KSConfig.h"
#include "BrevantaService/TaskRecord.h"
#include "BrevantaService/TwainClient.h"
#include "ImageEditor/Dib.h"
#include "ImageOperator/OperationParam.h"
#include "MultiImageTWAIN/CachedImage.h"
#include "Pub/MemBuffer.h"
#include "Pub/MemoryBlocks.h"
#include "tests/KovraneScanning/WorkerProcess.h"
#include "tests/common/FakePeer.h"
#include "tests/common/TestSupport.h"

namespace {

using namespace kvtest;
using Clock = std::chrono::steady_clock;

// Takes and returns its argument by value, so a gtest macro, which binds its operands by
// reference, refers to a copy and not to the field inside the record.
template <class T>
T Field(T value)
{
    return value;
}

// Copies a global block without taking it over: the caller still frees it. The length comes from
// GlobalSize, not from anything in the block, and a null block gives the same empty vector as an
// empty one.
std::vector<uint8_t> Bytes(void* block)
{
    std::vector<uint8_t> bytes;
    if (block == nullptr) return bytes;
    auto* data = static_cast<uint8_t*>(GlobalLock(block));
    bytes.assign(data, data + GlobalSize(block));
    GlobalUnlock(block);
    return bytes;
}

// A 24-bit DIB whose every pixel depends on the seed, so that images are told apart.
std::vector<uint8_t> PatternDib(int width, int height, int seed)
{
    void* block = DibCreate(width, height, 24, DIB_DEFAULT_PPM, DIB_DEFAULT_PPM, 0);
    auto* data = static_cast<uint8_t*>(GlobalLock(block));
    // Rows are padded to a multiple of four bytes: a width of 61 needs 183 bytes and takes 184,
    // while 63 needs 189 and takes 192.
    const size_t stride = (static_cast<size_t>(width) * 3 + 3) & ~size_t(3);
    for (int y = 0; y < height; ++y) {
        // The pixels begin right after the 40-byte header, as a 24-bit DIB made without colours
        // has no palette. Row 0 is the bottom line of the picture.
        uint8_t* row = data + 40 + stride * static_cast<size_t>(y);
        for (int x = 0; x < width; ++x) {
            // The casts keep the low eight bits, so the values wrap: with seed 3 and x = 20 the
            // sum is 100 + 180 = 280, stored as 24.
            row[3 * x] = static_cast<uint8_t>(x * 5 + seed * 60);
            row[3 * x + 1] = static_cast<uint8_t>(y * 7 + seed * 30);
            row[3 * x + 2] = static_cast<uint8_t>((x + y) * 3 + seed * 90);
        }
    }
    GlobalUnlock(block);
    std::vector<uint8_t> bytes = Bytes(block);
    GlobalFree(block);
    return bytes;
}

// The pixels of a DIB (1 to 32 bits) as RGB rows from the top, as ImageMagick writes "rgb:".
std::vector<uint8_t> DibRgb(const std::vector<uint8_t>& dib)
{
    // Whatever cannot be read as a DIB gives an empty vector, here and in the checks below. The
    // fields are then copied out by their offsets in the 40-byte header: width at 4, height at 8,
    // bits per pixel at 14 and colours used at 32.
    if (dib.size() < 40) return {};
    int32_t width = 0, height = 0;
    uint16_t bits = 0;
    uint32_t used = 0;
    std::memcpy(&width, dib.data() + 4, 4);
    std::memcpy(&height, dib.data() + 8, 4);
    std::memcpy(&bits, dib.data() + 14, 2);
    std::memcpy(&used, dib.data() + 32, 4);
    // A negative height, which marks a DIB stored from the top, is refused, as the loop below
    // assumes rows stored from the bottom. 16-bit images are refused too.
    if (width <= 0 || height <= 0 || (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32)) return {};
    // Zero colours used means the full palette, for example 16 entries at 4 bits. From 24 bits up
    // there is no palette to skip, whatever the field says.
    const size_t colours = bits <= 8 ? (used != 0 ? used : 1u << bits) : 0;
    // Rounds the row up to whole 32-bit words: 33 pixels of 1 bit give (33 + 31) / 32 = 2 words, 8
    // bytes.
    const size_t stride = ((static_cast<size_t>(width) * bits + 31) / 32) * 4;
    const size_t rows = 40 + 4 * colours;
    // One check for the whole image, made before the loops, which then read rows without further
    // bounds checks.
    if (dib.size() < rows + stride * static_cast<size_t>(height)) return {};
    std::vector<uint8_t> rgb;
    for (int y = height - 1; y >= 0; --y) {
        const uint8_t* row = dib.data() + rows + stride * static_cast<size_t>(y);
        for (int x = 0; x < width; ++x) {
            const uint8_t* bgr = nullptr;
            if (bits >= 24) {
                bgr = row + static_cast<size_t>(x) * (bits / 8);
            } else {
                const size_t bit = static_cast<size_t>(x) * bits;
                // The leftmost pixel sits in the highest bits of its byte. At 4 bits, x = 0 is
                // shifted by 4 and gives the high half, x = 1 is shifted by 0 and gives the low
                // half; at 8 bits the shift is 0 throughout.
                const unsigned entry = (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
                // A palette may hold fewer entries than the bits can number, so an index beyond it
                // would read pixel data as a colour.
                if (entry >= colours) return {};
                bgr = dib.data() + 40 + 4 * entry;
            }
            // Palette entries and pixels are both stored blue first, so the order is turned round
            // here. The fourth byte of a palette entry or a 32-bit pixel is ignored.
            rgb.push_back(bgr[2]);
            rgb.push_back(bgr[1]);
            rgb.push_back(bgr[0]);
        }
    }
    return rgb;
}

// Eight bits per channel and no header make the output comparable byte for byte with DibRgb. A
// page suffix such as "[1]" becomes part of the output's name, so pages of one file do not
// overwrite each other's pixels.
std::vector<uint8_t> MagickRgb(const std::string& file)
{
    const std::string out = file + ".rgb";
    Shell("convert '" + file + "' -depth 8 rgb:'" + out + "'");
    return ReadBytes(out);
}

// The search moves on by one character after each find, so overlapping finds count: "aa" occurs
// twice in "aaa".
int CountOf(const std::string& text, const std::string& word)
{
    int count = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
    return count;
}

// Sorted because readdir promises no order, which lets two listings of one folder be compared
// directly. The list includes "." and "..", so an empty folder still differs from one that cannot
// be opened, which gives no names.
std::vector<std::string> FolderEntries(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) names.emplace_back(entry->d_name);
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Reads the fields of a reply block: 32-bit values and strings (32-bit length, bytes).
class CReplyReader {
public:
    // Takes the block over: it is copied and freed here, so the caller must not use or free it
    // afterwards.
    explicit CReplyReader(void* block) : m_bytes(Bytes(block)) { GlobalFree(block); }
    int32_t Int()
    {
        int32_t value = 0;
        if (m_at + 4 <= m_bytes.size()) std::memcpy(&value, m_bytes.data() + m_at, 4);
        // The position moves even when the value was missing and 0 is returned. A short reply
        // therefore stays past its end, and later reads give 0, "<cut>" or nothing instead of
        // misplaced bytes.
        m_at += 4;
        return value;
    }
    std::string Text()
    {
        uint32_t length = static_cast<uint32_t>(Int());
        // A length reaching past the end gives "<cut>", a text that fails a comparison with the
        // expected string and shows why. The same happens when the length field itself is missing.
        if (m_at + length > m_bytes.size()) return "<cut>";
        std::string text(reinterpret_cast<const char*>(m_bytes.data() + m_at), length);
        m_at += length;
        return text;
    }
    std::vector<uint8_t> Rest() const
    {
        // Int can leave the position beyond the end, where forming the iterator would be
        // undefined, hence the test first.
        return m_at <= m_bytes.size() ? std::vector<uint8_t>(m_bytes.begin() + static_cast<long>(m_at), m_bytes.end())
                                      : std::vector<uint8_t>{};
    }

private:
    std::vector<uint8_t> m_bytes;
    size_t m_at = 0;
};

// Sits between the service side's socket and the worker's, passing every record on as it is
// and keeping a copy.
class CRelay {
public:
    struct SRecord {
        bool fromWorker;
        STask task;
        std::vector<uint8_t> payload;
    };

    // Listening starts on the caller's thread, so the socket is there before the constructor
    // returns and the client can connect at any time after that. Accepting waits for that client
    // and so runs on a thread of its own; the worker is connected to only once the client has
    // come.
    CRelay(const std::string& servicePath, const std::string& workerPath)
    {
        m_service = CFakePeer::Listen(servicePath);
        m_connector = std::thread([this, workerPath] {
            if (!m_service || !m_service->Accept(20000)) return;
            m_worker = CFakePeer::Connect(workerPath, 10000);
            // Without a worker no pump will ever run, so the client's connection is shut down; it
            // then sees an end instead of waiting for an answer.
            if (!m_worker) {
                ::shutdown(m_service->Descriptor(), SHUT_RDWR);
                return;
            }
            m_toWorker = std::thread([this] { Pump(*m_service, *m_worker, false); });
            m_toService = std::thread([this] { Pump(*m_worker, *m_service, true); });
        });
    }
    ~CRelay()
    {
        // Joined first because this thread assigns m_worker and starts both pumps; until it has
        // ended, those members may still change. If no client ever connects, this waits until
        // Accept gives up.
        if (m_connector.joinable()) m_connector.join();
        // Shut down, not closed, while the pumps may still read: a closed descriptor would leave
        // a pump polling nothing until its time-out.
        if (m_service) ::shutdown(m_service->Descriptor(), SHUT_RDWR);
        if (m_worker) ::shutdown(m_worker->Descriptor(), SHUT_RDWR);
        // The pumps hold references to both peers, so they must have ended before the members are
        // destroyed.
        if (m_toWorker.joinable()) m_toWorker.join();
        if (m_toService.joinable()) m_toService.join();
    }
    // Empties the list as it hands it out, so each call gives just the traffic since the one
    // before.
    std::vector<SRecord> Take()
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        std::vector<SRecord> records;
        records.swap(m_records);
        return records;
    }

private:
    // Runs once per direction, each on its own thread. When reading or sending fails, it shuts
    // down the side it writes to; the other pump reads from that side and so ends as well, which
    // carries a close at one end across to the other.
    void Pump(CFakePeer& from, CFakePeer& to, bool fromWorker)
    {
        for (;;) {
            SReceivedTask record;
            if (!from.ReadRecord(&record, 120000)) break;
            {
                // The lock covers the list alone and is released before sending, so a send that
                // blocks holds up neither the other pump nor Take.
                std::lock_guard<std::mutex> hold(m_mutex);
                // Recorded before it is passed on. An answer thus cannot stand in the list ahead
                // of its request, and once the client has received a final result that record is
                // already there to be taken.
                m_records.push_back({fromWorker, record.task, record.payload});
            }
            if (!to.SendRecord(record.task, record.payload.data())) break;
        }
        ::shutdown(to.Descriptor(), SHUT_RDWR);
    }

    std::unique_ptr<CFakePeer> m_service;
    std::unique_ptr<CFakePeer> m_worker;
    std::thread m_connector, m_toWorker, m_toService;
    // Guards m_records, which both pumps fill and the test's thread empties.
    std::mutex m_mutex;
    std::vector<SRecord> m_records;
};

// The service-side engine with the file-path events it raises recorded.
class RecordingClient : public CTwainClient {
public:
    struct SFilePath {
        int save, count, index;
        std::string folder, fileName;
    };
    void OnGetFilePath(signed char save, int count, int index, const char* folder, const char* fileName) override
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        // The strings are copied, so they outlast the call, and a null pointer becomes "" because
        // a std::string cannot be built from null.
        m_paths.push_back({save, count, index, folder ? folder : "", fileName ? fileName : ""});
    }
    // Gives a copy and keeps the events, so the list grows through a test: a second panel's event
    // is found at index 1.
    std::vector<SFilePath> Paths()
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_paths;
    }

private:
    std::mutex m_mutex;
    std::vector<SFilePath> m_paths;
};

// A test first calls StartDirect or StartRelayed, as m_client is null until then, and AddImages
// after that if it needs images. The relayed start is for tests that look at the records
// themselves.
class WorkerImageOpsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        TheFolders();
        InitProgramInfo();
        SetModulePath(KV_MODULE_SO);
    }

    void TearDown() override
    {
        if (HasFailure()) {
            std::string log = ReadText(TheFolders().work + "/log/brss.log");
            // Prints the last 6000 characters: a log of 10000 starts at 4000, a shorter one is
            // printed whole from 0.
            std::printf("---- worker log (end) ----\n%s\n", log.substr(log.size() > 6000 ? log.size() - 6000 : 0).c_str());
        }
        // The client ends its worker; the relay then sees both ends close.
        m_client.reset();
        m_relay.reset();
        m_worker.reset();
        // The environment belongs to the whole process, so a script set by one test would
        // otherwise reach the workers of later tests.
        unsetenv(kv_dialogs_variable);
    }

    // The client starts the worker itself.
    void StartDirect()
    {
        SetExeFile(KV_HOST_EXE);
        m_client = std::make_unique<RecordingClient>();
    }

    // The worker is started here and the relay takes the client's connection to it.
    void StartRelayed()
    {
        // Whatever the client starts as its worker exits at once, which leaves the worker started
        // below as the one that answers.
        SetExeFile("/bin/true");
        m_client = std::make_unique<RecordingClient>();
        m_worker = std::make_unique<WorkerProcess>();
        ASSERT_TRUE(m_worker->Started());
        // Comes last because it needs both socket paths, and before any operation, so that the
        // relay is already listening when the client connects.
        m_relay = std::make_unique<CRelay>(m_client->GetSocketPath(), m_worker->SocketPath());
    }

    void AddImages(int count)
    {
        // Saves go to the paths given, without a save panel.
        m_client->m_bShowFileDialog = 0;
        for (int i = 0; i < count; ++i) {
            // Size and content both differ per image: i = 0 is 61 x 43 with seed 1, i = 2 is 63 x
            // 47 with seed 3. The widths 61, 62 and 63 also need one, two and three bytes of row
            // padding, so a wrong stride shows up.
            m_images.push_back(PatternDib(61 + i, 43 + 2 * i, i + 1));
            void* block = GlobalAlloc(0, m_images.back().size());
            std::memcpy(GlobalLock(block), m_images.back().data(), m_images.back().size());
            GlobalUnlock(block);
            ASSERT_TRUE(Op().AddImage(block, TaskFromDefault));
        }
        // Also makes sure that the buffer was empty before, so that index i in the client and in
        // m_images mean the same image.
        ASSERT_EQ(m_client->GetHowManyImages(), count);
    }

    // The operator's own front ends: the client's methods of the same names add its checks.
    CImageOperator& Op() { return *m_client; }

    // The bytes are copied while the borrowed image is still held; it is let go when the function
    // returns.
    std::vector<uint8_t> BufferDib(short index)
    {
        CCachedImageforRead borrowed(m_client->GetCachedImage(index), 0);
        return Bytes(borrowed.GetDIB());
    }

    static constexpr const char* kv_dialogs_variable = "KV_TEST_DIALOGS";
    // TearDown resets these by hand, since members are otherwise destroyed in reverse order of
    // declaration, which would take the relay away before the client.
    std::unique_ptr<RecordingClient> m_client;
    std::unique_ptr<WorkerProcess> m_worker;
    std::unique_ptr<CRelay> m_relay;
    std::vector<std::vector<uint8_t>> m_images;
};

// The image requests of one operation, each with the answer that followed it; false when a
// request was answered by anything but the next record the service side sent, or when a second
// request came before the answer to the first.
bool ImageExchanges(const std::vector<CRelay::SRecord>& records, int identifier, std::vector<int>* indexes,
                    std::vector<std::vector<uint8_t>>* answers, int* finalStatus)
{
    // The index of the request still open, or -1 for none. Requests have an index of 0 or more, so
    // -1 cannot be mistaken for one.
    int waitingFor = -1;
    *finalStatus = -1;
    for (const CRelay::SRecord& r : records) {
        if (r.task.m_nIdentifier != identifier) continue;
        // The worker's progress and event records are told from image requests by these fields: a
        // request has the answer status, carries no event and names an image.
        const bool request = r.fromWorker && r.task.m_nStatus == TASK_STATUS_ANSWER &&
                             r.task.m_nEvent == BROKER_EVENT_NONE && r.task.m_nIndex >= 0;
        if (request) {
            if (waitingFor != -1) return false;
            waitingFor = r.task.m_nIndex;
            indexes->push_back(waitingFor);
        } else if (!r.fromWorker && r.task.m_nStatus == TASK_STATUS_ACKNOWLEDGED && waitingFor != -1) {
            if (r.task.m_nIndex != waitingFor) return false;
            answers->push_back(r.payload);
            waitingFor = -1;
        } else if (r.fromWorker && (r.task.m_nStatus == TASK_STATUS_RESULT || r.task.m_nStatus == TASK_STATUS_ERROR)) {
            *finalStatus = r.task.m_nStatus;
            // A result that carries an error code counts as a broken exchange. An error record
            // does not; it is reported through finalStatus for the caller to judge.
            if (r.task.m_nErrorCode != 0 && r.task.m_nStatus == TASK_STATUS_RESULT) return false;
        }
    }
    // A request still open when the records end was never answered.
    return waitingFor == -1;
}

// Each format is saved through the relay, the file is checked with an outside tool, and then the
// records of that save are checked: which images were asked for, in what order, with what bytes,
// and how it ended.
TEST_F(WorkerImageOpsTest, SavesFetchEachImageTheyNeedOnceAndTheToolsAcceptTheFiles)
{
    StartRelayed();
    AddImages(3);
    const std::string folder = TempPath("saves");
    std::filesystem::create_directories(folder);
    // A list of one entry, -1, stands for all images: with three in the buffer, the tiff and pdf
    // cases expect requests for 0, 1 and 2. The lambdas refer to this variable, so it must outlive
    // the cases.
    short all = -1;
    struct Case {
        const char* what;
        int identifier;
        std::function<bool(const std::string&)> save;
        std::vector<int> indexes;
        std::function<void(const std::string&)> check;
    };
    // For formats that keep the pixels exactly. The image number is captured by value because the
    // returned lambda outlives this call.
    auto samePixels = [this](int image) {
        return [this, image](const std::string& file) {
            EXPECT_EQ(MagickRgb(file), DibRgb(m_images[static_cast<size_t>(image)])) << file;
        };
    };
    // The check depends on the format: JPEG changes pixels and GIF reduces them to a palette, so
    // those two are only decoded or identified, while the png, bmp and tiff cases compare pixels.
    const std::vector<Case> cases = {
        {"png", Plugin::SaveAsPNG, [&](const std::string& p) { return Op().SaveAsPNGFile(p.c_str(), 1); }, {1},
         [&](const std::string& p) {
             EXPECT_EQ(Shell("pngcheck '" + p + "'").status, 0);
             samePixels(1)(p);
         }},
        {"jpeg", Plugin::SaveAsJPEG, [&](const std::string& p) { return Op().SaveAsJPEGFile(p.c_str(), 0, 90); },
         {0},
         [](const std::string& p) { EXPECT_EQ(Shell("djpeg -outfile /dev/null '" + p + "'").status, 0); }},
        {"bmp", Plugin::SaveAsBMP, [&](const std::string& p) { return Op().SaveAsBMPFile(p.c_str(), 2); }, {2},
         [&](const std::string& p) {
             EXPECT_NE(Shell("identify '" + p + "'").out.find("BMP"), std::string::npos);
             samePixels(2)(p);
         }},
        {"gif", Plugin::SaveAsGIF, [&](const std::string& p) { return Op().SaveAsGIFFile(p.c_str(), 0); }, {0},
         [](const std::string& p) { EXPECT_NE(Shell("identify '" + p + "'").out.find("GIF 61x43"), std::string::npos); }},
        {"tiff", Plugin::SaveAsTIFF,
         [&](const std::string& p) { return Op().SaveAsTIFFFile(p.c_str(), &all, 1, 0, 1); }, {0, 1, 2},
         [&](const std::string& p) {
             ShellRun info = Shell("tiffinfo '" + p + "'");
             EXPECT_EQ(info.status, 0) << info.out;
             EXPECT_EQ(CountOf(info.out, "TIFF Directory"), 3) << info.out;
             // Pages count from 0 here, so this is the middle one; a file with its pages in the
             // wrong order would fail.
             EXPECT_EQ(MagickRgb(p + "[1]"), DibRgb(m_images[1]));
         }},
        {"pdf", Plugin::SaveAsPDF,
         [&](const std::string& p) {
             return Op().SaveAsPDFFile(p.c_str(), &all, 1, m_client->m_PDFInfo, 0, 80);
         },
         {0, 1, 2},
         [](const std::string& p) {
             ShellRun info = Shell("pdfinfo '" + p + "'");
             // The line end in the pattern keeps a count such as 30 from matching.
             EXPECT_TRUE(std::regex_search(info.out, std::regex("Pages:\\s+3\\n"))) << info.out;
             EXPECT_EQ(Shell("qpdf --check '" + p + "'").status, 0);
         }},
    };
    for (const Case& c : cases) {
        const std::string path = folder + "/out." + c.what;
        // Drops the records of earlier operations, so that the ones taken after the save belong to
        // it.
        m_relay->Take();
        ASSERT_TRUE(c.save(path)) << c.what << " " << m_client->m_nErrorCode;
        EXPECT_EQ(m_client->m_nErrorCode, 0) << c.what;
        c.check(path);
        std::vector<int> indexes;
        std::vector<std::vector<uint8_t>> answers;
        int finalStatus = -1;
        EXPECT_TRUE(ImageExchanges(m_relay->Take(), c.identifier, &indexes, &answers, &finalStatus)) << c.what;
        EXPECT_EQ(indexes, c.indexes) << c.what;
        // Must hold before the loop, which uses one index for both lists.
        ASSERT_EQ(answers.size(), indexes.size()) << c.what;
        // The payload of an answer is the DIB as it was added, byte for byte and with nothing in
        // front of it.
        for (size_t i = 0; i < answers.size(); ++i)
            EXPECT_TRUE(answers[i] == m_images[static_cast<size_t>(indexes[i])]) << c.what << " answer " << i;
        EXPECT_EQ(finalStatus, TASK_STATUS_RESULT) << c.what;
    }
}


// Three pages of different sizes and colours, made by ImageMagick and joined by tiffcp.
std::string ThreePageTiff(const std::string& name)
{
    // The pages are 40 x 30, 33 x 21 and 25 x 47, so a page that is swapped or repeated shows in
    // its size alone. The tests take their expected values from the finished file, not from these
    // drawing commands.
    const std::string folder = TempPath(name);
    std::filesystem::create_directories(folder);
    const char* pages[] = {"-size 40x30 gradient:red-blue", "-size 33x21 plasma:fractal -seed 4",
                           "-size 25x47 xc:orange -fill navy -draw 'rectangle 3,5 12,30'"};
    std::string list;
    for (int i = 0; i < 3; ++i) {
        const std::string page = folder + "/page" + std::to_string(i) + ".tif";
        // TrueColor keeps ImageMagick from choosing a palette for a page of few colours, such as
        // the orange and navy one.
        Shell("convert " + std::string(pages[i]) + " -depth 8 -type TrueColor -compress none '" + page + "'");
        // Each name is quoted and preceded by a space, giving tiffcp its inputs in page order; the
        // last name on its command line is the output.
        list += " '" + page + "'";
    }
    const std::string joined = folder + "/three.tif";
    Shell("tiffcp" + list + " '" + joined + "'");
    return joined;
}

TEST_F(WorkerImageOpsTest, LoadingAThreePageTiffSendsEachPageAndWaitsForItsAcknowledgement)
{
    const std::string tiff = ThreePageTiff("load");
    // Stops here if the tools did not make the file as expected, so that a later failure points at
    // the load.
    ASSERT_EQ(CountOf(Shell("tiffinfo '" + tiff + "'").out, "TIFF Directory"), 3);
    StartRelayed();
    m_client->m_bShowFileDialog = 0;
    ASSERT_TRUE(Op().OpenTIFFFile(tiff.c_str(), -1)) << m_client->m_nErrorCode;
    EXPECT_EQ(m_client->m_nErrorCode, 0);

    // The worker's records of the load: each image waits for its acknowledgement.
    std::vector<int> events;
    bool waiting = false;
    int acknowledgedImages = 0;
    int finalStatus = -1;
    for (const CRelay::SRecord& r : m_relay->Take()) {
        if (r.task.m_nIdentifier != Plugin::LoadFile) continue;
        if (r.fromWorker) {
            // Applies to the final result too: it may not overtake the acknowledgement of the last
            // page.
            EXPECT_FALSE(waiting) << "a record came before the acknowledgement of the image";
            if (r.task.m_nStatus == TASK_STATUS_RESULT || r.task.m_nStatus == TASK_STATUS_ERROR) {
                finalStatus = r.task.m_nStatus;
                continue;
            }
            EXPECT_EQ(Field(r.task.m_nErrorCode), 0);
            events.push_back(Field(r.task.m_nEvent));
            // Just an image event has to be acknowledged before the next record; other events may
            // follow one another directly.
            waiting = r.task.m_nEvent == BROKER_EVENT_IMAGE;
        } else if (r.task.m_nStatus == TASK_STATUS_ACKNOWLEDGED && waiting) {
            waiting = false;
            ++acknowledgedImages;
        }
    }
    EXPECT_EQ(std::count(events.begin(), events.end(), int(BROKER_EVENT_IMAGE)), 3) << ::testing::PrintToString(events);
    EXPECT_EQ(acknowledgedImages, 3);
    EXPECT_EQ(finalStatus, TASK_STATUS_RESULT);

    ASSERT_EQ(m_client->GetHowManyImages(), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(DibRgb(BufferDib(static_cast<short>(i))), MagickRgb(tiff + "[" + std::to_string(i) + "]")) << "page " << i;

    // Read into memory: the exact bytes, and no image.
    unsigned size = 0;
    // The block returned is the caller's to free, and its length also comes back through size.
    void* bytes = Op().LoadFileToMemory(tiff.c_str(), &size);
    ASSERT_NE(bytes, nullptr) << m_client->m_nErrorCode;
    EXPECT_EQ(Bytes(bytes), ReadBytes(tiff));
    EXPECT_EQ(size, ReadBytes(tiff).size());
    GlobalFree(bytes);
    EXPECT_EQ(m_client->GetHowManyImages(), 3);

    // A missing file gives its code, and the worker serves on.
    const std::string missing = TempPath("load/none.tif");
    EXPECT_FALSE(Op().OpenTIFFFile(missing.c_str(), -1));
    EXPECT_NE(m_client->m_nErrorCode, 0);
    EXPECT_EQ(Op().LoadFileToMemory(missing.c_str(), &size), nullptr);
    EXPECT_EQ(m_client->m_nErrorCode, -1016);
    // The failed loads leave the three pages in the buffer untouched.
    EXPECT_EQ(m_client->GetHowManyImages(), 3);
    EXPECT_TRUE(Op().OpenBMPFile(missing.c_str()) == false);
}

TEST_F(WorkerImageOpsTest, FileUtilitiesAnswerThroughTheWorker)
{
    StartDirect();
    const std::string folder = TempPath("utilities");
    std::filesystem::create_directories(folder);
    struct SizeCase {
        const char* what;
        long bytes;  // -1: no file
        int code;
        const char* size;
    };
    // The expected texts show the rounding: 1536 / 1024 is written with two decimals, an exact 2
    // without any, and 10 bytes become 1KB, not 0KB. A missing file reports 0KB with its error
    // code.
    const SizeCase sizes[] = {
        {"1,536 bytes", 1536, 0, "1.50KB"},
        {"2,048 bytes", 2048, 0, "2KB"},
        {"10 bytes", 10, 0, "1KB"},
        {"missing", -1, -3002, "0KB"},
    };
    for (const SizeCase& c : sizes) {
        const std::string path = folder + "/size" + std::to_string(c.bytes);
        if (c.bytes >= 0) WriteBytes(path, PatternBytes(static_cast<size_t>(c.bytes)));
        void* reply = nullptr;
        // True even for the missing file: the call succeeds when the reply arrives, and the file's
        // own error is the first field in it. Code, message and size must be read in that order.
        ASSERT_TRUE(Op().GetFileSizeForIMB(path.c_str(), &reply)) << c.what;
        ASSERT_NE(reply, nullptr) << c.what;
        CReplyReader read(reply);
        EXPECT_EQ(read.Int(), c.code) << c.what;
        std::string text = read.Text();
        EXPECT_EQ(text, c.code == 0 ? "Successful." : m_client->m_TwainError.GetErrorString(c.code, 0)) << c.what;
        EXPECT_EQ(read.Text(), c.size) << c.what;
    }

    // Base64's source: the file whole.
    const std::string content = folder + "/content.bin";
    // 70000 is more than 16 bits can hold, so a length cut to 16 bits would come out as 4464.
    WriteBytes(content, PatternBytes(70000, 3));
    void* reply = nullptr;
    ASSERT_TRUE(Op().EncodeAsBase64(content.c_str(), 0, &reply));
    ASSERT_NE(reply, nullptr);
    CReplyReader read(reply);
    EXPECT_EQ(read.Int(), 0);
    EXPECT_EQ(read.Text(), "Successful.");
    // The length is followed by the file's bytes as they are; they are compared with the file
    // itself, so no encoding has taken place yet.
    EXPECT_EQ(read.Int(), 70000);
    EXPECT_TRUE(read.Rest() == ReadBytes(content));

    // Page utilities against libtiff's own tools.
    const std::string tiff = ThreePageTiff("utilities/pages");
    int count = 0;
    ASSERT_TRUE(Op().TiffPageCount(tiff.c_str(), &count)) << m_client->m_nErrorCode;
    EXPECT_EQ(count, CountOf(Shell("tiffinfo '" + tiff + "'").out, "TIFF Directory"));
    const std::string split = folder + "/split/";
    int files = 0;
    ASSERT_TRUE(Op().SplitTiff(tiff.c_str(), 0, split.c_str(), &files)) << m_client->m_nErrorCode;
    const std::string reference = folder + "/reference/";
    std::filesystem::create_directories(reference);
    // tiffsplit writes one file per page into the current folder, hence the cd and a folder with
    // nothing else in it: its number of entries is the expected page count.
    Shell("cd '" + reference + "' && tiffsplit '" + tiff + "' part");
    EXPECT_EQ(files, static_cast<int>(std::distance(std::filesystem::directory_iterator(reference),
                                                    std::filesystem::directory_iterator{})));
    const std::string merged = folder + "/merged.tif";
    // Sources are joined by commas, and the same file may be named twice: 3 + 3 pages give the 6
    // expected below.
    const std::string sources = tiff + "," + tiff;
    ASSERT_TRUE(Op().MergeTiff(sources.c_str(), merged.c_str())) << m_client->m_nErrorCode;
    EXPECT_EQ(CountOf(Shell("tiffinfo '" + merged + "'").out, "TIFF Directory"), 6);
    const std::string copied = folder + "/copied.tif";
    // With a single source the result must equal it byte for byte, not merely have the same pages.
    ASSERT_TRUE(Op().MergeTiff(tiff.c_str(), copied.c_str())) << m_client->m_nErrorCode;
    EXPECT_EQ(ReadBytes(copied), ReadBytes(tiff));
    // A merge that cannot take a file names it in its reason.
    const std::string jpeg = folder + "/photo.jpg";
    Shell("convert -size 8x8 xc:gray '" + jpeg + "'");
    const std::string mixed = tiff + "," + jpeg;
    EXPECT_FALSE(Op().MergeTiff(mixed.c_str(), (folder + "/mixed.tif").c_str()));
    EXPECT_EQ(m_client->m_nErrorCode, -2527);
    // The text is looked up under -2126, not under the -2527 that the operation left in
    // m_nErrorCode.
    EXPECT_NE(std::string(m_client->m_TwainError.GetErrorString(-2126, 0)).find(jpeg), std::string::npos);

    // The PDF page count: the count itself, where the worker's table once answered nothing.
    const std::string pdf = folder + "/pages.pdf";
    Shell("cd '" + folder + "' && convert -size 20x20 xc:white w.png && convert -size 20x30 xc:red r.png && img2pdf w.png r.png w.png -o '" + pdf + "'");
    // Cleared because the TIFF count above left a 3 here, the very number expected next.
    count = 0;
    ASSERT_TRUE(Op().PDFPageCount(pdf.c_str(), "", &count)) << m_client->m_nErrorCode;
    EXPECT_EQ(count, 3);

    // Existence, copy and delete.
    EXPECT_TRUE(Op().FileExists(tiff.c_str()));
    // An existing folder is not a file: the answer is false, with a code that says why.
    EXPECT_FALSE(Op().FileExists(folder.c_str()));
    EXPECT_EQ(m_client->m_nErrorCode, -2418);
    EXPECT_TRUE(Op().FolderExists(folder.c_str()));
    // The target has no folder, and the copy lands beside its source, as the next line checks.
    ASSERT_TRUE(Op().BRVCopyFile(content.c_str(), "copy.bin"));
    EXPECT_EQ(ReadBytes(folder + "/copy.bin"), ReadBytes(content));
    ASSERT_TRUE(Op().BRVDeleteFile((folder + "/copy.bin").c_str()));
    EXPECT_FALSE(std::filesystem::exists(folder + "/copy.bin"));
    ASSERT_TRUE(Op().BRVDeleteFolder(split.c_str()));
    EXPECT_FALSE(std::filesystem::exists(split));
}

// A request's payload as the service side writes it: the member block of a plain engine, then
// the record's fields.
std::vector<uint8_t> ParameterBlock(SOperationParam record)
{
    // The record is taken by value, so the tokens set here do not reach the caller's copy. An
    // empty result means that writing failed, which the caller has to check.
    CImageOperator engine(0);
    record.m_nAnswerToken = MakeOperationToken(record.m_nIdentifier, 7);
    record.m_nReplyToken = record.m_nAnswerToken;
    CMemBuffer buffer(512 * 1024);
    if (!engine.SaveMember(buffer) || !WriteOperationFields(buffer, record)) return {};
    // Read before Detach, which takes the memory away from the buffer; from then on the block is
    // this function's to free.
    const size_t length = static_cast<size_t>(buffer.GetLength());
    unsigned char* data = buffer.Detach();
    std::vector<uint8_t> bytes(data, data + length);
    GlobalFree(data);
    return bytes;
}

// sha256sum prints the digest as 64 hexadecimal digits followed by the file name, which is cut off
// here.
std::string Sha256(const std::string& path)
{
    std::string out = Shell("sha256sum '" + path + "'").out;
    return out.substr(0, 64);
}

// Packages come to the worker only from a peer that is not the service side (which installs
// them itself); the worker still runs them through the checked installer.
TEST(WorkerPackages, OnlyListedIntactPackagesAreInstalledAndNoPackageFileStays)
{
    TheFolders();
    const std::string folder = TempPath("packages");
    std::filesystem::create_directories(folder);
    // The process id makes the name unlike any file already in the target folder, so an unpacked
    // copy would show up in the listing.
    const std::string marker = "kvtest-package-" + std::to_string(getpid()) + ".txt";
    WriteBytes(folder + "/" + marker, std::string("an add-on file"));
    const std::string intact = folder + "/intact.zip";
    // Run inside the folder so that the archive stores the bare file name, without a path.
    Shell("cd '" + folder + "' && zip -q intact.zip '" + marker + "'");
    std::vector<uint8_t> damaged = ReadBytes(intact);
    ASSERT_GT(damaged.size(), 40u);
    // The archive's directory survives; the member's data does not (its checksum then fails).
    const size_t data = 30 + (damaged[26] | damaged[27] << 8) + (damaged[28] | damaged[29] << 8);
    // A zip member starts with 30 fixed bytes, then its name and an extra field, whose lengths
    // stand at offsets 26 and 28, low byte first. A name of 23 bytes and an extra field of 28 put
    // the data at 30 + 23 + 28 = 81.
    ASSERT_LT(data + 4, damaged.size());
    for (size_t i = data; i < data + 4; ++i) damaged[i] ^= 0x5a;
    const std::string damagedPath = folder + "/damaged.zip";
    WriteBytes(damagedPath, damaged);
    // Only the damaged archive is listed.
    WriteBytes(TheFolders().work + "/KSConfiguration.ini", "[KS]\nAddOnPackageSHA256=" + Sha256(damagedPath) + "\n");

    // Type 101 goes into the OCR language folder beside the worker's module.
    const std::string target = std::filesystem::path(KV_HOST_EXE).parent_path().string() + "/ArvoOCR";
    std::filesystem::create_directories(target);
    // Listed before the worker starts, as the state that each refused package must leave behind.
    const std::vector<std::string> before = FolderEntries(target);

    // Started after the configuration is written, so the list is in place whenever the worker
    // reads it.
    WorkerProcess worker;
    ASSERT_TRUE(worker.Started());
    auto peer = worker.Connect();
    ASSERT_TRUE(peer);
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* inText;
    };
    // Each case breaks one condition: the first archive is intact but not listed, the second is
    // listed but damaged.
    const Case cases[] = {
        {"unlisted", ReadBytes(intact), "is not listed"},
        {"damaged", damaged, ""},
    };
    int sequence = 500;
    for (const Case& c : cases) {
        SOperationParam record;
        InitOperationParam(record);
        record.m_nIdentifier = Plugin::SaveFile;
        record.m_pszPath = const_cast<char*>("");
        record.m_nType = 101;
        // The record only points at the bytes; ParameterBlock writes them into the payload, and
        // c.bytes lives at least that long.
        record.m_pData = const_cast<uint8_t*>(c.bytes.data());
        record.m_nLength = static_cast<uint32_t>(c.bytes.size());
        std::vector<uint8_t> block = ParameterBlock(record);
        ASSERT_FALSE(block.empty());
        ASSERT_TRUE(peer->SendRecord(FakeTask(Plugin::SaveFile, ++sequence, TASK_STATUS_REQUEST,
                                              static_cast<uint32_t>(block.size())),
                                     block.data()));
        SReceivedTask answer;
        ASSERT_TRUE(peer->ReadRecord(&answer, 10000)) << c.what;
        ASSERT_EQ(Field(answer.task.m_nStatus), TASK_STATUS_RESULT) << c.what;
        // The record itself reports success, since the request was carried through; the refusal is
        // the code inside the payload, checked below.
        EXPECT_EQ(Field(answer.task.m_nErrorCode), 0) << c.what;
        SOperationResult result;
        ASSERT_TRUE(ReadOperationResult(answer.payload.data(), static_cast<unsigned>(answer.payload.size()), result));
        EXPECT_EQ(result.m_nErrorCode, -2126) << c.what;
        ASSERT_NE(result.m_hData, nullptr) << c.what;
        char text[1024] = "";
        std::vector<uint8_t> reply = Bytes(result.m_hData);
        ReadErrorReply(reply.data(), static_cast<unsigned>(reply.size()), text, sizeof text);
        GlobalFree(result.m_hData);
        // An empty inText is found in any text, so for the damaged archive this line proves
        // nothing; the two checks after it do.
        EXPECT_NE(std::string(text).find(c.inText), std::string::npos) << c.what << ": " << text;
        EXPECT_NE(std::string(text), "") << c.what;
        if (std::string(c.what) == "damaged") {
            // This archive is listed, so its refusal must have come from a later check than the
            // list.
            EXPECT_EQ(std::string(text).find("is not listed"), std::string::npos) << text;
        }
        // Nothing unpacked, and no package file left behind.
        EXPECT_EQ(FolderEntries(target), before) << c.what;
    }
    std::filesystem::remove(TheFolders().work + "/KSConfiguration.ini");
}

// The panel thread: the scripted responder holds the panel open until the test lets it go.
TEST_F(WorkerImageOpsTest, APanelRunsOnItsOwnThreadAndItsRecordsCarryOnlyItsOwnCode)
{
    const std::string folder = TempPath("panels");
    std::filesystem::create_directories(folder);
    const std::string chosen = folder + "/chosen.png";
    WriteBytes(chosen, PatternBytes(2048));
    const std::string release = folder + "/release";
    const std::string script = folder + "/answers.txt";
    // One line answers one panel, in order: the first waits until the release file exists and then
    // chooses the picture, the second cancels.
    WriteBytes(script, "after\t" + release + "\topen\t" + chosen + "\ncancel\n");
    // Set before the client starts its worker, because a child process gets a copy of the
    // environment as it is at its start.
    setenv(kv_dialogs_variable, script.c_str(), 1);
    StartDirect();

    // Not quiet: the chosen paths come as file-path events.
    auto panel = std::async(std::launch::async, [this, &folder] {
        return Op().ShowFileDialog(0, "", 0, "", folder.c_str(), 0, 0, 0, nullptr, 0);
    });
    const auto shown = Clock::now() + std::chrono::seconds(60);
    // The responder's record file gains a line for each panel shown, so one line end means that
    // the panel is up. The wait is bounded by the deadline and the count is checked again after
    // it.
    while (CountOf(ReadText(script + ".record"), "\n") < 1 && Clock::now() < shown)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(CountOf(ReadText(script + ".record"), "\n"), 1) << "the panel was not shown";

    // While it is open, a file size is answered...
    void* sizeReply = nullptr;
    ASSERT_TRUE(Op().GetFileSizeForIMB(chosen.c_str(), &sizeReply));
    CReplyReader size(sizeReply);
    EXPECT_EQ(size.Int(), 0);
    // Steps over the message, which stands between the code and the size.
    size.Text();
    EXPECT_EQ(size.Text(), "2KB");
    // ...and a TWAIN operation that fails runs in the task loop, leaving its code in the
    // worker's engine.
    EXPECT_FALSE(m_client->CapGet());
    EXPECT_EQ(m_client->m_nErrorCode, -1031);
    // A wait of zero only asks: the panel's call is still running, so both operations above were
    // finished while it was open.
    EXPECT_EQ(panel.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    // The panel's chosen file still arrives, and its operation succeeds.
    WriteBytes(release, std::string("go"));
    ASSERT_EQ(panel.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // True although another operation failed with -1031 in the meantime: that code must not leak
    // into the panel's result.
    EXPECT_TRUE(panel.get());
    std::vector<RecordingClient::SFilePath> paths = m_client->Paths();
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0].save, 0);
    EXPECT_EQ(paths[0].count, 1);
    EXPECT_EQ(paths[0].index, 0);
    EXPECT_EQ(paths[0].folder, folder);
    EXPECT_EQ(paths[0].fileName, "chosen.png");

    // A cancelled panel: -1032, and the file-path event says so.
    Op().ShowFileDialog(0, "", 0, "", folder.c_str(), 0, 0, 0, nullptr, 0);
    paths = m_client->Paths();
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[1].save, 0);
    // A cancelled panel uses the same event with other meanings: the count is -1, the index
    // carries the code, the folder carries its message and the file name is empty.
    EXPECT_EQ(paths[1].count, -1);
    EXPECT_EQ(paths[1].index, -1032);
    EXPECT_EQ(paths[1].folder, m_client->m_TwainError.GetErrorString(-1032, 0));
    EXPECT_EQ(paths[1].fileName, "");
}

}  // namespace
