// Audio sinks: the WAV-file sink writes a valid WAV of exactly the bytes sent, across
// reconnections; the HTTP sink posts the audio in chunks to a server (run here on loopback,
// decoding the chunked body) and fails cleanly when the server refuses, closes, answers
// early or stays silent; fault options refuse connects and fail sends; counters count.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/childprocess.h"
#include "tw/audio.h"
#include "twhost/audiosink.h"

namespace {

using Bytes = std::vector<unsigned char>;
using tw::host::AudioSink;
using tw::host::AudioSinkCounters;
using tw::host::HttpAudioSink;
using tw::host::MakeAudioSink;

// Upper bound for waiting on the server thread: a guard against hanging, not a measurement.
constexpr auto kHangGuard = std::chrono::seconds(30);

CAM_CAP_AUDIO_OUT_FORMAT Format(const char* codec, int rate, int bits, int channels) {
    return CAM_CAP_AUDIO_OUT_FORMAT{codec, rate, bits, channels};
}

Bytes Pattern(size_t from, size_t size) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(((from + i) * 29 + 7) & 0xff);
    return bytes;
}

// Sends bytes through the sink's SendData as the plug-in does; returns the length it set.
int Send(AudioSink& sink, const Bytes& bytes) {
    std::vector<char> buf(bytes.begin(), bytes.end());
    int len = static_cast<int>(buf.size());
    sink.SendData(buf.data(), len);
    return len;
}

Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint32_t Le32At(const Bytes& b, size_t at) {
    return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
           (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

uint16_t Le16At(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

std::string IdAt(const Bytes& b, size_t at) { return std::string(b.begin() + at, b.begin() + at + 4); }

// Checks a canonical PCM WAV file field by field and returns its samples.
Bytes CheckPcmWav(const Bytes& file, int channels, int rate, int bits) {
    Bytes none;
    EXPECT_GE(file.size(), 44u);
    if (file.size() < 44) return none;
    EXPECT_EQ(IdAt(file, 0), "RIFF");
    EXPECT_EQ(Le32At(file, 4), file.size() - 8);
    EXPECT_EQ(IdAt(file, 8), "WAVE");
    EXPECT_EQ(IdAt(file, 12), "fmt ");
    EXPECT_EQ(Le32At(file, 16), 16u);
    EXPECT_EQ(Le16At(file, 20), 1);   // PCM
    EXPECT_EQ(Le16At(file, 22), channels);
    EXPECT_EQ(Le32At(file, 24), static_cast<uint32_t>(rate));
    EXPECT_EQ(Le32At(file, 28), static_cast<uint32_t>(rate * channels * bits / 8));
    EXPECT_EQ(Le16At(file, 32), channels * bits / 8);
    EXPECT_EQ(Le16At(file, 34), bits);
    EXPECT_EQ(IdAt(file, 36), "data");
    const uint32_t size = Le32At(file, 40);
    // The samples, then a pad byte after an odd size, then nothing.
    EXPECT_EQ(file.size(), 44u + size + (size & 1u));
    if (file.size() < 44u + size) return none;
    return Bytes(file.begin() + 44, file.begin() + 44 + size);
}

// ---------------------------------------------------------------------------------------
// WAV file sink

class WavSinkTest : public ::testing::Test {
protected:
    tw::test::ScopedTempDir m_Dir;
};

TEST_F(WavSinkTest, MonoFileHoldsExactlyTheBytesSent) {
    const std::string path = m_Dir.File("mono.wav");
    std::string error;
    auto sink = MakeAudioSink("file:" + path, Format("PCM", 8000, 16, 1), error);
    ASSERT_NE(sink, nullptr) << error;
    ASSERT_EQ(sink->Connect(), 0) << sink->GetLastError();
    EXPECT_EQ(Send(*sink, Pattern(0, 4000)), 4000);
    EXPECT_EQ(Send(*sink, Pattern(4000, 4000)), 4000);
    EXPECT_EQ(Send(*sink, Pattern(8000, 1234)), 1234);
    EXPECT_EQ(sink->Disconnect(), 0) << sink->GetLastError();
    EXPECT_EQ(CheckPcmWav(ReadFile(path), 1, 8000, 16), Pattern(0, 9234));
    EXPECT_EQ(GetWavAudioFileDataStartPos(path), 44);
}

TEST_F(WavSinkTest, StereoFileHasTheStereoHeader) {
    const std::string path = m_Dir.File("stereo.wav");
    std::string error;
    auto sink = MakeAudioSink("file:" + path, Format("LPCM", 16000, 16, 2), error);
    ASSERT_NE(sink, nullptr) << error;
    ASSERT_EQ(sink->Connect(), 0) << sink->GetLastError();
    EXPECT_EQ(Send(*sink, Pattern(0, 32000)), 32000);
    EXPECT_EQ(sink->Disconnect(), 0);
    EXPECT_EQ(CheckPcmWav(ReadFile(path), 2, 16000, 16), Pattern(0, 32000));
}

TEST_F(WavSinkTest, ReconnectionsAppendToTheSameFile) {
    const std::string path = m_Dir.File("cycles.wav");
    std::string error;
    auto sink = MakeAudioSink("file:" + path, Format("pcm", 8000, 8, 1), error);
    ASSERT_NE(sink, nullptr) << error;
    ASSERT_EQ(sink->Connect(), 0);
    EXPECT_EQ(Send(*sink, Pattern(0, 1001)), 1001);   // odd: padded while closed
    ASSERT_EQ(sink->Disconnect(), 0);
    EXPECT_EQ(CheckPcmWav(ReadFile(path), 1, 8000, 8), Pattern(0, 1001));

    ASSERT_EQ(sink->Connect(), 0) << sink->GetLastError();
    EXPECT_EQ(Send(*sink, Pattern(1001, 500)), 500);
    ASSERT_EQ(sink->Disconnect(), 0);
    EXPECT_EQ(CheckPcmWav(ReadFile(path), 1, 8000, 8), Pattern(0, 1501));

    const AudioSinkCounters c = sink->GetCounters();
    EXPECT_EQ(c.connectAttempts, 2);
    EXPECT_EQ(c.connects, 2);
    EXPECT_EQ(c.disconnectCalls, 2);
    EXPECT_EQ(c.disconnects, 2);
    EXPECT_EQ(c.sendCalls, 2);
    EXPECT_EQ(c.sends, 2);
    EXPECT_EQ(c.bytes, 1501);
}

TEST_F(WavSinkTest, ConnectingAgainWithoutDisconnectKeepsTheAudio) {
    const std::string path = m_Dir.File("again.wav");
    std::string error;
    auto sink = MakeAudioSink("file:" + path, Format("PCM", 8000, 16, 1), error);
    ASSERT_NE(sink, nullptr) << error;
    ASSERT_EQ(sink->Connect(), 0);
    Send(*sink, Pattern(0, 100));
    ASSERT_EQ(sink->Connect(), 0);
    Send(*sink, Pattern(100, 100));
    ASSERT_EQ(sink->Disconnect(), 0);
    EXPECT_EQ(CheckPcmWav(ReadFile(path), 1, 8000, 16), Pattern(0, 200));
    EXPECT_EQ(sink->GetCounters().disconnects, 2);
    EXPECT_EQ(sink->GetCounters().disconnectCalls, 1);
}

TEST_F(WavSinkTest, SinkDestroyedWhileConnectedLeavesAValidFile) {
    const std::string path = m_Dir.File("dropped.wav");
    {
        std::string error;
        auto sink = MakeAudioSink("file:" + path, Format("PCM", 8000, 16, 1), error);
        ASSERT_NE(sink, nullptr) << error;
        ASSERT_EQ(sink->Connect(), 0);
        Send(*sink, Pattern(0, 300));
    }
    EXPECT_EQ(CheckPcmWav(ReadFile(path), 1, 8000, 16), Pattern(0, 300));
}

TEST_F(WavSinkTest, G711FilesCarryTheirFormatTag) {
    struct Case {
        const char* codec;
        uint16_t tag;
    };
    for (const Case& c : {Case{"G711U", 7}, Case{"PCMU", 7}, Case{"G711A", 6}, Case{"pcma", 6}}) {
        const std::string path = m_Dir.File(std::string(c.codec) + ".wav");
        std::string error;
        auto sink = MakeAudioSink("file:" + path, Format(c.codec, 8000, 8, 1), error);
        ASSERT_NE(sink, nullptr) << error;
        ASSERT_EQ(sink->Connect(), 0);
        Send(*sink, Pattern(0, 800));
        ASSERT_EQ(sink->Disconnect(), 0);
        const Bytes file = ReadFile(path);
        ASSERT_EQ(file.size(), 58u + 800u) << c.codec;
        EXPECT_EQ(Le16At(file, 20), c.tag) << c.codec;
        EXPECT_EQ(IdAt(file, 38), "fact");
        EXPECT_EQ(Le32At(file, 46), 800u);   // sample frames
        EXPECT_EQ(IdAt(file, 50), "data");
        EXPECT_EQ(Le32At(file, 54), 800u);
        EXPECT_EQ(Bytes(file.begin() + 58, file.end()), Pattern(0, 800));
        EXPECT_EQ(GetWavAudioFileDataStartPos(path), 58);
    }
}

TEST_F(WavSinkTest, UnknownCodecOrBadFormatIsRefusedWhenTheSinkIsMade) {
    std::string error;
    EXPECT_EQ(MakeAudioSink("file:" + m_Dir.File("x.wav"), Format("AAC", 8000, 16, 1), error), nullptr);
    EXPECT_EQ(error, "audio sink 'file:" + m_Dir.File("x.wav") +
                         "': unsupported audio codec 'AAC' (PCM, LPCM, G711U, PCMU, G711A or PCMA)");
    EXPECT_EQ(MakeAudioSink("file:a.wav", Format("PCM", 8000, 12, 1), error), nullptr);
    EXPECT_EQ(error, "audio sink 'file:a.wav': bad audio format: PCM of 12 bits per sample (8, 16, 24 or 32)");
    EXPECT_EQ(MakeAudioSink("file:a.wav", Format("G711U", 8000, 16, 1), error), nullptr);
    EXPECT_EQ(error, "audio sink 'file:a.wav': bad audio format: G711U has 8 bits per sample, not 16");
    EXPECT_EQ(MakeAudioSink("file:a.wav", Format("PCM", 0, 16, 1), error), nullptr);
    EXPECT_EQ(MakeAudioSink("file:", Format("PCM", 8000, 16, 1), error), nullptr);
    EXPECT_EQ(error, "audio sink 'file:': no file name");
}

TEST_F(WavSinkTest, FileThatCannotBeCreatedFailsTheConnect) {
    const std::string path = m_Dir.File("no/such/dir.wav");
    std::string error;
    auto sink = MakeAudioSink("file:" + path, Format("PCM", 8000, 16, 1), error);
    ASSERT_NE(sink, nullptr) << error;
    EXPECT_EQ(sink->Connect(), -1);
    EXPECT_EQ(sink->GetLastError(), "WAV file '" + path + "': cannot create: No such file or directory");
    EXPECT_EQ(sink->GetCounters().connectFailures, 1);
    EXPECT_FALSE(sink->IsConnected());
    EXPECT_EQ(Send(*sink, Pattern(0, 10)), 0);
}

TEST_F(WavSinkTest, SendingWithoutAConnectionOrWithoutBytesSendsNothing) {
    const std::string path = m_Dir.File("idle.wav");
    std::string error;
    auto sink = MakeAudioSink("file:" + path, Format("PCM", 8000, 16, 1), error);
    ASSERT_NE(sink, nullptr) << error;
    EXPECT_EQ(Send(*sink, Pattern(0, 10)), 0);
    EXPECT_EQ(sink->GetLastError(), "WAV file '" + path + "': not connected");
    ASSERT_EQ(sink->Connect(), 0);
    char byte = 1;
    int len = 0;
    EXPECT_EQ(sink->SendData(&byte, len), -1);
    EXPECT_EQ(len, 0);
    len = -3;
    EXPECT_EQ(sink->SendData(&byte, len), -1);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(sink->Disconnect(), 0);
    EXPECT_EQ(sink->Disconnect(), 0);   // nothing left to close
    EXPECT_EQ(CheckPcmWav(ReadFile(path), 1, 8000, 16), Bytes());
    const AudioSinkCounters c = sink->GetCounters();
    EXPECT_EQ(c.sendCalls, 3);
    EXPECT_EQ(c.sends, 0);
    EXPECT_EQ(c.bytes, 0);
    EXPECT_EQ(c.disconnectCalls, 2);
    EXPECT_EQ(c.disconnects, 1);
}

// ---------------------------------------------------------------------------------------
// Fault injection

TEST(AudioSinkFaultTest, RefuseConnectRefusesEveryConnect) {
    std::string error;
    auto sink = MakeAudioSink("memory:#refuse-connect", Format("PCM", 8000, 16, 1), error);
    ASSERT_NE(sink, nullptr) << error;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(sink->Connect(), -1);
    EXPECT_EQ(sink->GetLastError(), "memory sink: connect refused (fault injection)");
    EXPECT_EQ(sink->GetCounters().connectAttempts, 5);
    EXPECT_EQ(sink->GetCounters().connects, 0);
    EXPECT_EQ(sink->GetCounters().connectFailures, 5);
}

TEST(AudioSinkFaultTest, RefuseConnectWithACountRefusesOnlyTheFirstOnes) {
    tw::test::ScopedTempDir dir;
    std::string error;
    auto sink = MakeAudioSink("file:" + dir.File("r.wav") + "#refuse-connect=2",
                              Format("PCM", 8000, 16, 1), error);
    ASSERT_NE(sink, nullptr) << error;
    EXPECT_EQ(sink->Connect(), -1);
    EXPECT_EQ(sink->Connect(), -1);
    EXPECT_EQ(sink->Connect(), 0);
    EXPECT_EQ(sink->GetCounters().connects, 1);
    EXPECT_EQ(sink->GetCounters().connectFailures, 2);
}

// A sink whose connect waits until the test lets it go: the counters read in between are
// those a watcher on another thread sees while the output's thread is still connecting.
class HeldConnectSink : public AudioSink {
public:
    std::string Describe() const override { return "held sink"; }
    void WaitUntilConnecting() {
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_Cond.wait(lock, [this] { return m_blConnecting; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_blReleased = true;
        m_Cond.notify_all();
    }

protected:
    bool DoConnect(std::string&) override {
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_blConnecting = true;
        m_Cond.notify_all();
        m_Cond.wait(lock, [this] { return m_blReleased; });
        return true;
    }
    bool DoSend(const char*, size_t, std::string&) override { return true; }
    bool DoDisconnect(std::string&) override { return true; }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Cond;
    bool m_blConnecting = false;
    bool m_blReleased = false;
};

TEST(AudioSinkCountersTest, ConnectStillUnderWayIsNotCountedAsFailed) {
    HeldConnectSink sink;
    std::thread connecting([&sink] { EXPECT_EQ(sink.Connect(), 0); });
    sink.WaitUntilConnecting();
    AudioSinkCounters c = sink.GetCounters();
    EXPECT_EQ(c.connectAttempts, 1);
    EXPECT_EQ(c.connects, 0);
    EXPECT_EQ(c.connectFailures, 0);
    sink.Release();
    connecting.join();
    c = sink.GetCounters();
    EXPECT_EQ(c.connects, 1);
    EXPECT_EQ(c.connectFailures, 0);
}

TEST(AudioSinkFaultTest, FailSendAfterFailsTheLaterSends) {
    std::string error;
    auto sink = MakeAudioSink("memory:#fail-send-after=2,fail-sends=2", Format("PCM", 8000, 16, 1), error);
    ASSERT_NE(sink, nullptr) << error;
    ASSERT_EQ(sink->Connect(), 0);
    EXPECT_EQ(Send(*sink, Pattern(0, 10)), 10);
    EXPECT_EQ(Send(*sink, Pattern(10, 10)), 10);
    EXPECT_EQ(Send(*sink, Pattern(20, 10)), 0);
    EXPECT_EQ(sink->GetLastError(), "memory sink: send failed (fault injection)");
    EXPECT_EQ(Send(*sink, Pattern(20, 10)), 0);
    EXPECT_EQ(Send(*sink, Pattern(20, 10)), 10);
    auto* memory = dynamic_cast<tw::host::MemoryAudioSink*>(sink.get());
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(memory->GetBytes(), Pattern(0, 30));
    const AudioSinkCounters c = sink->GetCounters();
    EXPECT_EQ(c.sendCalls, 5);
    EXPECT_EQ(c.sends, 3);
    EXPECT_EQ(c.bytes, 30);
}

TEST(AudioSinkFaultTest, FaultsSetOnTheObjectCountFromThen) {
    std::string error;
    auto sink = MakeAudioSink("memory:", Format("PCM", 8000, 16, 1), error);
    ASSERT_NE(sink, nullptr) << error;
    ASSERT_EQ(sink->Connect(), 0);
    EXPECT_EQ(Send(*sink, Pattern(0, 4)), 4);
    tw::host::AudioSinkFaults faults;
    faults.failSendAfter = 1;
    sink->SetFaults(faults);
    EXPECT_EQ(Send(*sink, Pattern(4, 4)), 4);
    EXPECT_EQ(Send(*sink, Pattern(8, 4)), 0);
    EXPECT_EQ(Send(*sink, Pattern(8, 4)), 0);
    faults = tw::host::AudioSinkFaults();
    faults.refuseConnects = 1;
    sink->SetFaults(faults);
    EXPECT_EQ(Send(*sink, Pattern(8, 4)), 4);
    EXPECT_EQ(sink->Disconnect(), 0);
    EXPECT_EQ(sink->Connect(), -1);
    EXPECT_EQ(sink->Connect(), 0);
}

TEST(AudioSinkFaultTest, BadAddressesAreRefusedNamingWhatIsWrong) {
    std::string error;
    const auto format = Format("PCM", 8000, 16, 1);
    EXPECT_EQ(MakeAudioSink("memory:#explode", format, error), nullptr);
    EXPECT_EQ(error, "audio sink 'memory:#explode': unknown sink option 'explode' "
                     "(refuse-connect[=N], fail-send-after=N, fail-sends=M)");
    EXPECT_EQ(MakeAudioSink("memory:#fail-send-after=x", format, error), nullptr);
    EXPECT_EQ(error, "audio sink 'memory:#fail-send-after=x': bad value in sink option "
                     "'fail-send-after=x' (a count 0 or more)");
    EXPECT_EQ(MakeAudioSink("ftp://host/x", format, error), nullptr);
    EXPECT_EQ(error, "audio sink 'ftp://host/x': unknown kind (file:PATH, http://HOST:PORT/PATH or memory:)");
    EXPECT_EQ(MakeAudioSink("", format, error), nullptr);
}

TEST(MemorySinkTest, KeepsTheBytesOfEachConnection) {
    tw::host::MemoryAudioSink sink;
    ASSERT_EQ(sink.Connect(), 0);
    Send(sink, Pattern(0, 7));
    Send(sink, Pattern(7, 3));
    sink.Disconnect();
    ASSERT_EQ(sink.Connect(), 0);
    Send(sink, Pattern(10, 5));
    sink.Disconnect();
    EXPECT_EQ(sink.GetBytes(), Pattern(0, 15));
    EXPECT_EQ(sink.GetConnectionBytes(), (std::vector<int64_t>{10, 5}));
}

// ---------------------------------------------------------------------------------------
// HTTP sink against a server of the test

struct ReceivedRequest {
    std::string requestLine;
    std::map<std::string, std::string> headers;   // names in lower case
    Bytes body;
    std::vector<size_t> chunkSizes;
    bool complete = false;   // the last chunk arrived
    bool authorized = true;  // passed the Digest check (when the server demands one)
};

std::string Md5Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

// The name="value" (or name=value) parameters of a Digest authorization header.
std::map<std::string, std::string> DigestParams(const std::string& header) {
    std::map<std::string, std::string> params;
    size_t i = header.find(' ');
    while (i != std::string::npos && i < header.size()) {
        while (i < header.size() && (header[i] == ' ' || header[i] == ',')) ++i;
        const size_t eq = header.find('=', i);
        if (eq == std::string::npos) break;
        const std::string name = header.substr(i, eq - i);
        std::string value;
        i = eq + 1;
        if (i < header.size() && header[i] == '"') {
            const size_t close = header.find('"', i + 1);
            value = header.substr(i + 1, close - i - 1);
            i = close == std::string::npos ? close : close + 1;
        } else {
            const size_t comma = header.find(',', i);
            value = header.substr(i, comma - i);
            i = comma;
        }
        params[name] = value;
    }
    return params;
}

// A self-signed certificate for 127.0.0.1, made for the test run.
struct TestCertificate {
    std::string certPem;
    std::string keyPem;
};

TestCertificate MakeCertificate() {
    TestCertificate out;
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (key == nullptr || cert == nullptr) return out;
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
    X509_EXTENSION* bc = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    X509_add_ext(cert, bc, -1);
    X509_EXTENSION_free(bc);
    X509_sign(cert, key, EVP_sha256());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    out.certPem.assign(data, static_cast<size_t>(len));
    BIO_free(bio);
    bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    len = BIO_get_mem_data(bio, &data);
    out.keyPem.assign(data, static_cast<size_t>(len));
    BIO_free(bio);
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

// A one-connection-at-a-time HTTP server on 127.0.0.1 that decodes chunked bodies. By
// default it answers every complete request with the status given; the test may make it
// close the first connection after some chunks, answer as soon as the head is in, or keep
// silent.
class TestHttpServer {
public:
    explicit TestHttpServer(int status = 200) : m_Status(status) {
        m_ListenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        socklen_t len = sizeof(addr);
        if (m_ListenFd < 0 || bind(m_ListenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            listen(m_ListenFd, 4) != 0 ||
            getsockname(m_ListenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ADD_FAILURE() << "test server cannot listen: " << std::strerror(errno);
            return;
        }
        m_Port = ntohs(addr.sin_port);
        m_Thread = std::thread([this] { Serve(); });
    }

    ~TestHttpServer() {
        m_blStop = true;
        if (m_Thread.joinable()) m_Thread.join();
        if (m_ListenFd >= 0) close(m_ListenFd);
        if (m_pTls) SSL_CTX_free(m_pTls);
    }

    int Port() const { return m_Port; }
    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(m_Port) + path;
    }
    void CloseFirstAfterChunks(int n) { m_CloseAfterChunks = n; }
    void AnswerEarly() { m_blAnswerEarly = true; }
    void Silent() { m_blSilent = true; }
    // Takes only requests that carry a right Digest answer for user and password; others
    // get a challenge and the connection is closed.
    void RequireDigest(const std::string& user, const std::string& password) {
        m_strDigestUser = user;
        m_strDigestPassword = password;
        m_blDigest = true;
    }
    // Speaks TLS with the certificate given (before the first connection).
    bool UseTls(const TestCertificate& cert) {
        m_pTls = SSL_CTX_new(TLS_server_method());
        BIO* certBio = BIO_new_mem_buf(cert.certPem.data(), static_cast<int>(cert.certPem.size()));
        BIO* keyBio = BIO_new_mem_buf(cert.keyPem.data(), static_cast<int>(cert.keyPem.size()));
        X509* x509 = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
        EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
        const bool ok = m_pTls && x509 && key && SSL_CTX_use_certificate(m_pTls, x509) == 1 &&
                        SSL_CTX_use_PrivateKey(m_pTls, key) == 1;
        X509_free(x509);
        EVP_PKEY_free(key);
        BIO_free(certBio);
        BIO_free(keyBio);
        return ok;
    }

    // Waits until n connections have been dealt with (or the guard ran out).
    bool WaitConnections(size_t n) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Cond.wait_for(lock, kHangGuard, [&] { return m_Requests.size() >= n && m_Done >= n; });
    }
    // Waits until the server has sent its early answer, or closed the first connection.
    bool WaitEvent() {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Cond.wait_for(lock, kHangGuard, [&] { return m_Events > 0; });
    }
    std::vector<ReceivedRequest> Requests() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Requests;
    }

private:
    // Reads more bytes into buf; false at the end of the connection or on stop.
    bool Fill(int fd, std::string& buf) {
        while (!m_blStop) {
            pollfd p{fd, POLLIN, 0};
            const int ready = poll(&p, 1, 50);
            if (ready <= 0) continue;
            char tmp[4096];
            const ssize_t got = m_pSsl ? SSL_read(m_pSsl, tmp, sizeof(tmp)) : recv(fd, tmp, sizeof(tmp), 0);
            if (got <= 0) return false;
            buf.append(tmp, static_cast<size_t>(got));
            return true;
        }
        return false;
    }

    bool ReadLine(int fd, std::string& buf, std::string& line) {
        for (;;) {
            const size_t end = buf.find("\r\n");
            if (end != std::string::npos) {
                line = buf.substr(0, end);
                buf.erase(0, end + 2);
                return true;
            }
            if (!Fill(fd, buf)) return false;
        }
    }

    bool ReadBytes(int fd, std::string& buf, size_t n, std::string& out) {
        while (buf.size() < n) {
            if (!Fill(fd, buf)) return false;
        }
        out = buf.substr(0, n);
        buf.erase(0, n);
        return true;
    }

    void Write(int fd, const std::string& text) {
        if (m_pSsl) SSL_write(m_pSsl, text.data(), static_cast<int>(text.size()));
        else send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    }

    void Answer(int fd, int status, const std::string& extraHeaders = "") {
        Write(fd, "HTTP/1.1 " + std::to_string(status) + " Test\r\nContent-Length: 0\r\n" + extraHeaders +
                      "Connection: close\r\n\r\n");
    }

    // The Digest answer of a request, checked as a server does: the hash of the user's
    // secret, the server's nonce, the client's nonce and count, and the method and URI.
    bool DigestAnswerIsRight(const ReceivedRequest& request) {
        const auto it = request.headers.find("authorization");
        if (it == request.headers.end() || it->second.compare(0, 7, "Digest ") != 0) return false;
        std::map<std::string, std::string> p = DigestParams(it->second);
        const std::string method = request.requestLine.substr(0, request.requestLine.find(' '));
        const std::string ha1 = Md5Hex(m_strDigestUser + ":" + kRealm + ":" + m_strDigestPassword);
        const std::string ha2 = Md5Hex(method + ":" + p["uri"]);
        const std::string expected =
            Md5Hex(ha1 + ":" + p["nonce"] + ":" + p["nc"] + ":" + p["cnonce"] + ":" + p["qop"] + ":" + ha2);
        return p["username"] == m_strDigestUser && p["realm"] == kRealm && p["nonce"] == kNonce &&
               p["qop"] == "auth" && !p["cnonce"].empty() && p["response"] == expected;
    }

    void NoteEvent() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        ++m_Events;
        m_Cond.notify_all();
    }

    void Handle(int fd, size_t index) {
        ReceivedRequest request;
        std::string buf;
        std::string line;
        bool ok = ReadLine(fd, buf, request.requestLine);
        while (ok && ReadLine(fd, buf, line) && !line.empty()) {
            const size_t colon = line.find(':');
            std::string name = line.substr(0, colon);
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
            while (!value.empty() && value[0] == ' ') value.erase(0, 1);
            request.headers[name] = value;
        }
        if (ok && m_blDigest && !DigestAnswerIsRight(request)) {
            request.authorized = false;
            Answer(fd, 401, std::string("WWW-Authenticate: Digest realm=\"") + kRealm + "\", qop=\"auth\", nonce=\"" +
                                kNonce + "\", algorithm=MD5\r\n");
            FinishConnection(fd, request);
            return;
        }
        // An HTTP/1.1 server lets a client that waits for it go on with the body.
        const auto expect = request.headers.find("expect");
        if (ok && expect != request.headers.end() && expect->second == "100-continue" && !m_blAnswerEarly)
            Write(fd, "HTTP/1.1 100 Continue\r\n\r\n");
        if (m_blAnswerEarly) {
            Answer(fd, m_Status);
            NoteEvent();
        }
        bool closedEarly = false;
        while (ok) {
            if (!ReadLine(fd, buf, line)) break;
            const size_t size = std::strtoul(line.c_str(), nullptr, 16);
            if (size == 0) {
                ReadLine(fd, buf, line);   // the empty line after the last chunk
                request.complete = true;
                break;
            }
            std::string data;
            if (!ReadBytes(fd, buf, size + 2, data)) break;
            request.body.insert(request.body.end(), data.begin(), data.end() - 2);
            request.chunkSizes.push_back(size);
            if (index == 0 && m_CloseAfterChunks > 0 &&
                static_cast<int>(request.chunkSizes.size()) == m_CloseAfterChunks) {
                closedEarly = true;
                break;
            }
        }
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Requests.push_back(request);
        }
        if (closedEarly) {
            close(fd);
            NoteEvent();
        } else {
            if (request.complete && !m_blAnswerEarly && !m_blSilent) Answer(fd, m_Status);
            if (m_blSilent) {
                std::string rest;
                while (Fill(fd, rest)) {
                }
            }
            close(fd);
        }
        std::lock_guard<std::mutex> lock(m_Mutex);
        ++m_Done;
        m_Cond.notify_all();
    }

    // A request turned away: noted, and its connection closed.
    void FinishConnection(int fd, const ReceivedRequest& request) {
        close(fd);
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Requests.push_back(request);
        ++m_Done;
        m_Cond.notify_all();
    }

    void Serve() {
        size_t index = 0;
        while (!m_blStop) {
            pollfd p{m_ListenFd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const int fd = accept4(m_ListenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            if (m_pTls) {
                m_pSsl = SSL_new(m_pTls);
                SSL_set_fd(m_pSsl, fd);
                if (SSL_accept(m_pSsl) != 1) {
                    // A client that refused the certificate: noted as a connection without
                    // a request.
                    SSL_free(m_pSsl);
                    m_pSsl = nullptr;
                    close(fd);
                    std::lock_guard<std::mutex> lock(m_Mutex);
                    ++m_TlsFailures;
                    m_Cond.notify_all();
                    continue;
                }
            }
            Handle(fd, index++);
            if (m_pSsl) {
                SSL_free(m_pSsl);
                m_pSsl = nullptr;
            }
        }
    }

public:
    static constexpr const char* kRealm = "speaker";
    static constexpr const char* kNonce = "4f2a9c1e7b";
    // Waits until a client gave up on the TLS handshake.
    bool WaitTlsFailure() {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Cond.wait_for(lock, kHangGuard, [&] { return m_TlsFailures > 0; });
    }

private:
    int m_Status;
    bool m_blDigest = false;
    std::string m_strDigestUser;
    std::string m_strDigestPassword;
    SSL_CTX* m_pTls = nullptr;
    SSL* m_pSsl = nullptr;   // the connection being served, under TLS
    int m_TlsFailures = 0;
    int m_ListenFd = -1;
    int m_Port = 0;
    std::atomic<bool> m_blStop{false};
    std::atomic<int> m_CloseAfterChunks{0};
    std::atomic<bool> m_blAnswerEarly{false};
    std::atomic<bool> m_blSilent{false};
    std::thread m_Thread;
    std::mutex m_Mutex;
    std::condition_variable m_Cond;
    std::vector<ReceivedRequest> m_Requests;
    size_t m_Done = 0;
    int m_Events = 0;
};

// A loopback port that nobody listens on.
int ClosedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

TEST(HttpSinkTest, AudioIsPostedInChunksWithTheCodecsContentType) {
    TestHttpServer server;
    std::string error;
    auto sink = MakeAudioSink(server.Url("/audio/out?channel=1"), Format("G711U", 8000, 8, 1), error);
    ASSERT_NE(sink, nullptr) << error;
    ASSERT_EQ(sink->Connect(), 0) << sink->GetLastError();
    EXPECT_EQ(Send(*sink, Pattern(0, 4000)), 4000);
    EXPECT_EQ(Send(*sink, Pattern(4000, 4000)), 4000);
    EXPECT_EQ(Send(*sink, Pattern(8000, 17)), 17);
    EXPECT_EQ(sink->Disconnect(), 0) << sink->GetLastError();
    ASSERT_TRUE(server.WaitConnections(1));
    const std::vector<ReceivedRequest> requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const ReceivedRequest& r = requests[0];
    EXPECT_EQ(r.requestLine, "POST /audio/out?channel=1 HTTP/1.1");
    EXPECT_EQ(r.headers.at("host"), "127.0.0.1:" + std::to_string(server.Port()));
    EXPECT_EQ(r.headers.at("content-type"), "audio/PCMU;rate=8000;channels=1");
    EXPECT_EQ(r.headers.at("transfer-encoding"), "chunked");
    EXPECT_EQ(r.headers.count("content-length"), 0u);
    EXPECT_EQ(r.headers.count("authorization"), 0u);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.chunkSizes, (std::vector<size_t>{4000, 4000, 17}));
    EXPECT_EQ(r.body, Pattern(0, 8017));
    auto* http = dynamic_cast<HttpAudioSink*>(sink.get());
    ASSERT_NE(http, nullptr);
    EXPECT_EQ(http->GetLastStatus(), 200);
}

TEST(HttpSinkTest, SixteenBitPcmGoesOutInNetworkByteOrder) {
    TestHttpServer server;
    std::string error;
    auto sink = MakeAudioSink(server.Url("/speaker"), Format("PCM", 16000, 16, 2), error);
    ASSERT_NE(sink, nullptr) << error;
    ASSERT_EQ(sink->Connect(), 0) << sink->GetLastError();
    // Little-endian samples 0x0201, 0x0403, 0x0605, with the caller cutting one in two.
    EXPECT_EQ(Send(*sink, Bytes{0x01, 0x02, 0x03}), 3);
    EXPECT_EQ(Send(*sink, Bytes{0x04, 0x05, 0x06}), 3);
    EXPECT_EQ(Send(*sink, Bytes{0x07}), 1);   // half a sample: waits, then is dropped
    EXPECT_EQ(sink->Disconnect(), 0) << sink->GetLastError();
    ASSERT_TRUE(server.WaitConnections(1));
    const ReceivedRequest r = server.Requests().at(0);
    EXPECT_EQ(r.headers.at("content-type"), "audio/L16;rate=16000;channels=2");
    EXPECT_EQ(r.body, (Bytes{0x02, 0x01, 0x04, 0x03, 0x06, 0x05}));
    EXPECT_EQ(r.chunkSizes, (std::vector<size_t>{2, 4}));
    EXPECT_TRUE(r.complete);
}

TEST(HttpSinkTest, CredentialsInTheUrlBecomeBasicAuthorization) {
    TestHttpServer server;
    std::string error;
    auto sink = MakeAudioSink("http://user:pw@127.0.0.1:" + std::to_string(server.Port()) + "/a",
                              Format("PCMA", 8000, 8, 1), error);
    ASSERT_NE(sink, nullptr) << error;
    ASSERT_EQ(sink->Connect(), 0) << sink->GetLastError();
    Send(*sink, Pattern(0, 10));
    EXPECT_EQ(sink->Disconnect(), 0);
    ASSERT_TRUE(server.WaitConnections(1));
    const ReceivedRequest r = server.Requests().at(0);
    EXPECT_EQ(r.headers.at("authorization"), "Basic dXNlcjpwdw==");
    EXPECT_EQ(r.headers.at("content-type"), "audio/PCMA;rate=8000;channels=1");
    EXPECT_EQ(sink->Describe(), "HTTP sink http://127.0.0.1:" + std::to_string(server.Port()) + "/a");
}

TEST(HttpSinkTest, RefusedConnectionFailsTheConnect) {
    std::string error;
    const int port = ClosedPort();
    auto sink = MakeAudioSink("http://127.0.0.1:" + std::to_string(port) + "/x",
                              Format("PCM", 8000, 16, 1), error);
    ASSERT_NE(sink, nullptr) << error;
    EXPECT_EQ(sink->Connect(), -1);
    // libcurl's own words, with the system's reason.
    const std::string prefix = "HTTP sink http://127.0.0.1:" + std::to_string(port) + "/x: cannot connect: ";
    EXPECT_EQ(sink->GetLastError().compare(0, prefix.size(), prefix), 0) << sink->GetLastError();
    EXPECT_NE(sink->GetLastError().find("127.0.0.1 port " + std::to_string(port)), std::string::npos)
        << sink->GetLastError();
    EXPECT_NE(sink->GetLastError().find("Connection refused"), std::string::npos) << sink->GetLastError();
    EXPECT_EQ(Send(*sink, Pattern(0, 10)), 0);
    EXPECT_EQ(sink->Disconnect(), 0);
}

TEST(HttpSinkTest, ServerClosingMidStreamFailsTheNextSend) {
    TestHttpServer server;
    server.CloseFirstAfterChunks(1);
    std::string error;
    auto sink = MakeAudioSink(server.Url("/x"), Format("PCM", 8000, 8, 1), error);
    ASSERT_NE(sink, nullptr) << error;
    ASSERT_EQ(sink->Connect(), 0);
    EXPECT_EQ(Send(*sink, Pattern(0, 100)), 100);
    ASSERT_TRUE(server.WaitEvent());
    EXPECT_LE(Send(*sink, Pattern(100, 100)), 0);
    EXPECT_NE(sink->GetLastError().find("the server closed the connection"), std::string::npos)
        << sink->GetLastError();
    EXPECT_EQ(sink->Disconnect(), -1);

    // The plug-in reconnects after failures: a new request starts.
    ASSERT_EQ(sink->Connect(), 0) << sink->GetLastError();
    EXPECT_EQ(Send(*sink, Pattern(0, 50)), 50);
    EXPECT_EQ(sink->Disconnect(), 0) << sink->GetLastError();
    ASSERT_TRUE(server.WaitConnections(2));
    const std::vector<ReceivedRequest> requests = server.Requests();
    EXPECT_FALSE(requests[0].complete);
    EXPECT_EQ(requests[0].body, Pattern(0, 100));
    EXPECT_TRUE(requests[1].complete);
    EXPECT_EQ(requests[1].body, Pattern(0, 50));
    const AudioSinkCounters c = sink->GetCounters();
    EXPECT_EQ(c.connects, 2);
    EXPECT_EQ(c.sendCalls, 3);
    EXPECT_EQ(c.sends, 2);
    EXPECT_EQ(c.bytes, 150);
}

TEST(HttpSinkTest, ServerAnsweringBeforeTheEndFailsTheNextSend) {
    TestHttpServer server(401);
    server.AnswerEarly();
    std::string error;
    auto sink = MakeAudioSink(server.Url("/x"), Format("PCM", 8000, 16, 1), error);
    ASSERT_NE(sink, nullptr) << error;
    ASSERT_EQ(sink->Connect(), 0);
    ASSERT_TRUE(server.WaitEvent());
    EXPECT_LE(Send(*sink, Pattern(0, 100)), 0);
    EXPECT_NE(sink->GetLastError().find("the server answered 401 before the end of the audio"),
              std::string::npos)
        << sink->GetLastError();
    EXPECT_EQ(dynamic_cast<HttpAudioSink*>(sink.get())->GetLastStatus(), 401);
}

TEST(HttpSinkTest, ErrorStatusAtTheEndFailsTheDisconnect) {
    TestHttpServer server(500);
    std::string error;
    auto sink = MakeAudioSink(server.Url("/x"), Format("PCM", 8000, 8, 1), error);
    ASSERT_NE(sink, nullptr) << error;
    ASSERT_EQ(sink->Connect(), 0);
    EXPECT_EQ(Send(*sink, Pattern(0, 64)), 64);
    EXPECT_EQ(sink->Disconnect(), -1);
    EXPECT_NE(sink->GetLastError().find("the server answered 500"), std::string::npos) << sink->GetLastError();
    EXPECT_EQ(dynamic_cast<HttpAudioSink*>(sink.get())->GetLastStatus(), 500);
}

TEST(HttpSinkTest, SilentServerTimesOutTheDisconnect) {
    TestHttpServer server;
    server.Silent();
    std::string error;
    auto sink = MakeAudioSink(server.Url("/x"), Format("PCM", 8000, 8, 1), error);
    ASSERT_NE(sink, nullptr) << error;
    dynamic_cast<HttpAudioSink*>(sink.get())->SetTimeoutMs(200);
    ASSERT_EQ(sink->Connect(), 0);
    EXPECT_EQ(Send(*sink, Pattern(0, 8)), 8);
    EXPECT_EQ(sink->Disconnect(), -1);
    EXPECT_NE(sink->GetLastError().find("no answer from the server within 200 ms"), std::string::npos)
        << sink->GetLastError();
}

TEST(HttpSinkTest, FaultOptionsInTheFragmentStayOffTheWire) {
    TestHttpServer server;
    std::string error;
    auto sink = MakeAudioSink(server.Url("/x?a=b#fail-send-after=1"), Format("PCM", 8000, 8, 1), error);
    ASSERT_NE(sink, nullptr) << error;
    ASSERT_EQ(sink->Connect(), 0);
    EXPECT_EQ(Send(*sink, Pattern(0, 8)), 8);
    EXPECT_EQ(Send(*sink, Pattern(8, 8)), 0);
    EXPECT_EQ(sink->Disconnect(), 0);
    ASSERT_TRUE(server.WaitConnections(1));
    const ReceivedRequest r = server.Requests().at(0);
    EXPECT_EQ(r.requestLine, "POST /x?a=b HTTP/1.1");
    EXPECT_EQ(r.body, Pattern(0, 8));
}

TEST(HttpSinkTest, BadUrlsAndFormatsAreRefusedWhenTheSinkIsMade) {
    std::string error;
    const auto pcm16 = Format("PCM", 8000, 16, 1);
    EXPECT_EQ(MakeAudioSink("http://:8080/x", pcm16, error), nullptr);
    EXPECT_EQ(error, "audio sink 'http://:8080/x': 'http://:8080/x' has no host");
    EXPECT_EQ(MakeAudioSink("http://cam:99999/x", pcm16, error), nullptr);
    EXPECT_EQ(error, "audio sink 'http://cam:99999/x': 'http://cam:99999/x' has a bad port (1 to 65535)");
    EXPECT_EQ(MakeAudioSink("http://cam:x/x", pcm16, error), nullptr);
    EXPECT_EQ(MakeAudioSink("http://[::1/x", pcm16, error), nullptr);
    EXPECT_EQ(MakeAudioSink("http://cam x/x", pcm16, error), nullptr);
    EXPECT_NE(error.find("'http://cam x/x' is not a valid URL: "), std::string::npos) << error;
    EXPECT_EQ(MakeAudioSink("http://cam/x", Format("PCM", 8000, 32, 1), error), nullptr);
    EXPECT_EQ(error, "audio sink 'http://cam/x': 32-bit PCM has no HTTP audio type (8, 16 or 24 bits)");
    std::string host, path, user;
    int port = 0;
    ASSERT_TRUE(HttpAudioSink::ParseUrl("http://[::1]:8080", host, port, path, user, error)) << error;
    EXPECT_EQ(host, "::1");
    EXPECT_EQ(port, 8080);
    EXPECT_EQ(path, "/");
    ASSERT_TRUE(HttpAudioSink::ParseUrl("http://cam?ch=2", host, port, path, user, error)) << error;
    EXPECT_EQ(host, "cam");
    EXPECT_EQ(path, "/?ch=2");
    ASSERT_TRUE(HttpAudioSink::ParseUrl("HTTP://cam.local/audio", host, port, path, user, error)) << error;
    EXPECT_EQ(host, "cam.local");
    EXPECT_EQ(port, 80);
    EXPECT_EQ(path, "/audio");
    ASSERT_TRUE(HttpAudioSink::ParseUrl("https://u:p%40ss@cam/a?b=1", host, port, path, user, error)) << error;
    EXPECT_EQ(host, "cam");
    EXPECT_EQ(port, 443);
    EXPECT_EQ(path, "/a?b=1");
    EXPECT_EQ(user, "u:p%40ss");
    EXPECT_FALSE(HttpAudioSink::ParseUrl("ftp://cam/a", host, port, path, user, error));
    EXPECT_EQ(error, "'ftp://cam/a' is not an http:// or https:// URL");
}

TEST(HttpSinkTest, DigestChallengeIsAnsweredAndTheAudioFollows) {
    TestHttpServer server;
    server.RequireDigest("admin", "se:cret");
    std::string error;
    auto sink = MakeAudioSink("http://admin:se%3Acret@127.0.0.1:" + std::to_string(server.Port()) + "/audio?ch=1",
                              Format("G711A", 8000, 8, 1), error);
    ASSERT_NE(sink, nullptr) << error;
    auto* http = dynamic_cast<HttpAudioSink*>(sink.get());
    ASSERT_NE(http, nullptr);
    ASSERT_EQ(sink->Connect(), 0) << sink->GetLastError();
    EXPECT_TRUE(http->UsesDigest());
    EXPECT_EQ(Send(*sink, Pattern(0, 300)), 300);
    EXPECT_EQ(Send(*sink, Pattern(300, 5)), 5);
    EXPECT_EQ(sink->Disconnect(), 0) << sink->GetLastError();
    EXPECT_EQ(http->GetLastStatus(), 200);

    // A second connection answers the challenge it already knows.
    ASSERT_EQ(sink->Connect(), 0) << sink->GetLastError();
    EXPECT_EQ(Send(*sink, Pattern(7, 40)), 40);
    EXPECT_EQ(sink->Disconnect(), 0) << sink->GetLastError();

    std::vector<ReceivedRequest> accepted;
    size_t turnedAway = 0;
    for (const ReceivedRequest& r : server.Requests()) {
        if (r.authorized) accepted.push_back(r);
        else ++turnedAway;
    }
    EXPECT_GE(turnedAway, 1u);   // the Basic attempt (and libcurl's probe, if it makes one)
    ASSERT_EQ(accepted.size(), 2u);
    for (const ReceivedRequest& r : accepted) {
        EXPECT_EQ(r.requestLine, "POST /audio?ch=1 HTTP/1.1");
        EXPECT_EQ(r.headers.at("authorization").compare(0, 7, "Digest "), 0);
        EXPECT_EQ(r.headers.at("content-type"), "audio/PCMA;rate=8000;channels=1");
        EXPECT_TRUE(r.complete);
    }
    EXPECT_EQ(accepted[0].body, Pattern(0, 305));
    EXPECT_EQ(accepted[0].chunkSizes, (std::vector<size_t>{300, 5}));
    EXPECT_EQ(accepted[1].body, Pattern(7, 40));
    // No audio went to the server before it accepted the credentials.
    for (const ReceivedRequest& r : server.Requests()) {
        if (!r.authorized) {
            EXPECT_TRUE(r.body.empty());
        }
    }
}

TEST(HttpSinkTest, WrongDigestPasswordFailsTheConnect) {
    TestHttpServer server;
    server.RequireDigest("admin", "right");
    std::string error;
    auto sink = MakeAudioSink("http://admin:wrong@127.0.0.1:" + std::to_string(server.Port()) + "/a",
                              Format("PCM", 8000, 16, 1), error);
    ASSERT_NE(sink, nullptr) << error;
    EXPECT_EQ(sink->Connect(), -1);
    EXPECT_NE(sink->GetLastError().find("the server refused the credentials (401)"), std::string::npos)
        << sink->GetLastError();
    EXPECT_EQ(dynamic_cast<HttpAudioSink*>(sink.get())->GetLastStatus(), 401);
    EXPECT_EQ(Send(*sink, Pattern(0, 10)), 0);
    for (const ReceivedRequest& r : server.Requests()) EXPECT_FALSE(r.authorized);
}

TEST(HttpSinkTest, HttpsStreamReachesAServerWithATrustedCertificate) {
    const TestCertificate cert = MakeCertificate();
    ASSERT_FALSE(cert.certPem.empty());
    TestHttpServer server;
    ASSERT_TRUE(server.UseTls(cert));
    const std::string caFile = ::testing::TempDir() + "audiosink_test_ca_" + std::to_string(getpid()) + ".pem";
    {
        std::ofstream out(caFile);
        out << cert.certPem;
    }
    std::string error;
    const std::string url = "https://127.0.0.1:" + std::to_string(server.Port()) + "/tls";
    auto sink = MakeAudioSink(url, Format("PCM", 8000, 16, 1), error);
    ASSERT_NE(sink, nullptr) << error;
    auto* http = dynamic_cast<HttpAudioSink*>(sink.get());
    ASSERT_NE(http, nullptr);
    http->SetCaFile(caFile);
    ASSERT_EQ(sink->Connect(), 0) << sink->GetLastError();
    EXPECT_EQ(Send(*sink, Bytes{0x01, 0x02, 0x03, 0x04}), 4);
    EXPECT_EQ(sink->Disconnect(), 0) << sink->GetLastError();
    ASSERT_TRUE(server.WaitConnections(1));
    const ReceivedRequest r = server.Requests().at(0);
    EXPECT_EQ(r.requestLine, "POST /tls HTTP/1.1");
    EXPECT_EQ(r.body, (Bytes{0x02, 0x01, 0x04, 0x03}));
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(sink->Describe(), "HTTP sink " + url);

    // Trusting another CA, the sink refuses the server's certificate and sends nothing.
    const std::string otherCaFile = caFile + ".other";
    {
        std::ofstream out(otherCaFile);
        out << MakeCertificate().certPem;
    }
    auto untrusting = MakeAudioSink(url, Format("PCM", 8000, 16, 1), error);
    ASSERT_NE(untrusting, nullptr) << error;
    dynamic_cast<HttpAudioSink*>(untrusting.get())->SetCaFile(otherCaFile);
    EXPECT_EQ(untrusting->Connect(), -1);
    EXPECT_FALSE(untrusting->GetLastError().empty());
    EXPECT_TRUE(server.WaitTlsFailure());
    EXPECT_EQ(server.Requests().size(), 1u);
    std::remove(caFile.c_str());
    std::remove(otherCaFile.c_str());
}

}  // namespace
