// The command target's FTP streams, in place of the libcurl ones: an FTP command names its
// server, and the target must not reach one (a fuzzed host name may be looked up or connected
// to for up to the stream's own limit). A download offers a few bytes and ends, an upload takes
// everything; nothing leaves the process.
#include "platform/ftp/FtpStream.h"
#include "platform/ftp/ScriptedFtpStream.h"

kv::ftp::StreamFactory& kv::ftp::CurlStreams() {
    static ScriptedStreams streams([] {
        StreamScript script;
        script.announced = 6;
        script.chunks = {{'K', 'o', 'v'}, {'r', 'a', 'n'}};
        return script;
    }());
    return streams;
}
