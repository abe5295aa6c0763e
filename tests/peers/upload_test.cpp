// Request bodies sent by curl through the built relay, in both modes, to an
// origin that records what it received: binary and UTF-8 bodies, and the
// file parts of a form, arrive byte for byte; form text arrives in the
// server's code page.
#include <filesystem>
#include <gtest/gtest.h>
#include <map>

#include "tests/peers/peer_relay.h"
#include "tests/peers/peer_site.h"
#include "tests/support/iconv_text.h"
#include "tests/support/recording_origin.h"

namespace {

std::string cp1251(const std::string& koi8) { return iconv_convert(koi8, "KOI8-R", "CP1251"); }

// What a body would suffer if it were taken for request header lines or
// translated: lines that name the relay as Host or mention Keep-Alive (the
// relay runs with CutAlive), escapes, blank lines, a META tag, NUL bytes,
// Cyrillic letters, between random bytes of every value.
std::string hostile_binary(std::uint16_t relay_port) {
    const std::string port = std::to_string(relay_port);
    const std::string lines = "\r\nHost: localhost:" + port + "\r\nHost: 127.0.0.1:" + port +
                              "\r\nConnection: Keep-Alive\r\nKeep-Alive: 300\r\n%C1%E0%\r\n\r\n" +
                              std::string("\0\0", 2) +
                              "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=koi8-r\">\r\n";
    std::string bytes;
    for (unsigned seed = 1; bytes.size() < 60000; ++seed) bytes += binary_bytes(3000, seed) + lines;
    return bytes;
}

// The parts of a multipart/form-data body, by the name each declares.
std::map<std::string, std::string> form_parts(const recorded_request& r) {
    std::map<std::string, std::string> parts;
    const std::size_t at = r.head.find("boundary=");
    if (at == std::string::npos) return parts;
    const std::string delimiter = "\r\n--" + r.head.substr(at + 9, r.head.find("\r\n", at) - at - 9);
    const std::string body = "\r\n" + r.body;
    for (std::size_t start = body.find(delimiter); start != std::string::npos;) {
        const std::size_t head_end = body.find("\r\n\r\n", start + delimiter.size());
        const std::size_t next = body.find(delimiter, start + delimiter.size());
        if (head_end == std::string::npos || next == std::string::npos || head_end > next) break;
        const std::string part_head = body.substr(start, head_end - start);
        const std::size_t name = part_head.find("name=\"");
        if (name != std::string::npos) {
            const std::size_t name_end = part_head.find('"', name + 6);
            parts[part_head.substr(name + 6, name_end - name - 6)] = body.substr(head_end + 4, next - head_end - 4);
        }
        start = next;
    }
    return parts;
}

// The files and texts every upload case uses.
struct upload_data {
    std::string blob, blob_path;    // hostile binary
    std::string json, json_path;    // UTF-8 JSON with Cyrillic
    std::string note, note_path;    // Cyrillic text in the client's page, KOI-8
};

struct upload_case {
    const char* name;
    std::vector<std::string> (*options)(const upload_data& d);
    std::string (*expected_body)(const upload_data& d);  // null: a form, checked by its parts
    bool expects_continue;
};

void PrintTo(const upload_case& c, std::ostream* os) { *os << c.name; }

std::vector<std::string> form(const upload_data& d, const char* expect) {
    return {"-H", expect, "-F", "file=@" + d.blob_path + ";type=application/octet-stream", "-F", "note=" + d.note};
}

const upload_case upload_cases[] = {
    {"FormWithFileAndCyrillicField", [](const upload_data& d) { return form(d, "Expect:"); }, nullptr, false},
    {"FormAfter100Continue", [](const upload_data& d) { return form(d, "Expect: 100-continue"); }, nullptr, true},
    {"OctetStream",
     [](const upload_data& d) {
         return std::vector<std::string>{"-H", "Content-Type: application/octet-stream", "--data-binary",
                                         "@" + d.blob_path};
     },
     [](const upload_data& d) { return d.blob; }, false},
    {"WithoutType",
     [](const upload_data& d) { return std::vector<std::string>{"-H", "Content-Type:", "--data-binary", "@" + d.blob_path}; },
     [](const upload_data& d) { return d.blob; }, false},
    {"ChunkedBinary",
     [](const upload_data& d) {
         return std::vector<std::string>{"-H", "Transfer-Encoding: chunked", "-H",
                                         "Content-Type: application/octet-stream", "--data-binary", "@" + d.blob_path};
     },
     [](const upload_data& d) { return d.blob; }, false},
    {"Utf8Json",
     [](const upload_data& d) {
         return std::vector<std::string>{"-H", "Content-Type: application/json", "--data-binary", "@" + d.json_path};
     },
     [](const upload_data& d) { return d.json; }, false},
    {"PlainTextInTheServersPage",
     [](const upload_data& d) {
         return std::vector<std::string>{"-H", "Content-Type: text/plain", "--data-binary", "@" + d.note_path};
     },
     [](const upload_data& d) { return cp1251(d.note); }, false},
    {"UrlencodedFormInTheServersPage",
     [](const upload_data& d) { return std::vector<std::string>{"--data-binary", "q=" + d.note + "&e=%C1%D1"}; },
     // KOI-8 0xC1 0xD1 are a and ya, 0xE0 0xFF in CP 1251.
     [](const upload_data& d) { return "q=" + cp1251(d.note) + "&e=%E0%FF"; }, false},
};

class Upload : public testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_PROGRAMS("curl");
        dir_ = make_work_dir(false);
    }

    void TearDown() override {
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }

    std::unique_ptr<peer_relay> start_relay(relay_mode mode) {
        auto relay = std::make_unique<peer_relay>(mode, origin_.port(), relay_options{{"CutAlive", "on"}});
        data_.blob = hostile_binary(relay->port());
        data_.json = "{\"name\": \"Ёжик в тумане\", \"bytes\": \"\\u0000\", \"keep-alive\": true, \"host\": \"localhost:" +
                     std::to_string(relay->port()) + "\"}\n";
        data_.note = iconv_convert("Съешь же ещё этих мягких французских булок, да выпей чаю", "UTF-8", "KOI8-R");
        data_.blob_path = dir_ + "/blob.bin";
        data_.json_path = dir_ + "/body.json";
        data_.note_path = dir_ + "/note.txt";
        write_file(data_.blob_path, data_.blob);
        write_file(data_.json_path, data_.json);
        write_file(data_.note_path, data_.note);
        return relay;
    }

    curl_request request_of(const peer_relay& relay, const upload_case& c) {
        return {relay.url("/upload/" + std::string(c.name)), c.options(data_)};
    }

    // Checks what the origin received for the case, and what curl got back.
    void check(const upload_case& c, const recorded_request& got, const transfer& answer) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(got.head.substr(0, got.head.find(' ', 5)), "POST /upload/" + std::string(c.name));
        if (c.expected_body != nullptr) {
            EXPECT_TRUE(same_bytes(got.body, c.expected_body(data_)));
        } else {
            const auto parts = form_parts(got);
            ASSERT_EQ(parts.count("file"), 1u) << "no file part";
            EXPECT_TRUE(same_bytes(parts.at("file"), data_.blob));
            ASSERT_EQ(parts.count("note"), 1u) << "no note part";
            EXPECT_TRUE(same_bytes(parts.at("note"), cp1251(data_.note)));
        }
        if (c.expects_continue) {
            EXPECT_NE(answer.informational.find("HTTP/1.1 100 Continue"), std::string::npos);
        }
        EXPECT_EQ(status_line(answer.header), "HTTP/1.1 200 OK");
        EXPECT_EQ(answer.body, recording_origin::reply_body);
    }

    std::string dir_;
    recording_origin origin_;
    upload_data data_;
};

class UploadCase : public Upload, public testing::WithParamInterface<std::tuple<relay_mode, upload_case>> {};

TEST_P(UploadCase, BodyArrivesAsTheRulesSay) {
    const auto& [mode, c] = GetParam();
    const auto relay = start_relay(mode);
    ASSERT_TRUE(relay->ready());
    const curl_run r = run_curl(dir_, {request_of(*relay, c)});
    ASSERT_EQ(r.run.status, 0) << r.run.errors << "relay log:\n" << relay->log();
    const auto got = origin_.wait_requests(1);
    ASSERT_EQ(got.size(), 1u);
    check(c, got[0], r.transfers[0]);
}

class UploadSequence : public Upload, public testing::WithParamInterface<relay_mode> {};

// Each body ends where its framing says, so the next request's head is
// found and rewritten in its turn.
TEST_P(UploadSequence, EveryUploadOnOneKeptAliveConnection) {
    const auto relay = start_relay(GetParam());
    ASSERT_TRUE(relay->ready());
    std::vector<curl_request> requests;
    for (const upload_case& c : upload_cases) requests.push_back(request_of(*relay, c));
    const curl_run r = run_curl(dir_, requests);
    ASSERT_EQ(r.run.status, 0) << r.run.errors << "relay log:\n" << relay->log();
    EXPECT_EQ(r.connections, 1);
    const auto got = origin_.wait_requests(std::size(upload_cases));
    ASSERT_EQ(got.size(), std::size(upload_cases));
    for (std::size_t i = 0; i < got.size(); ++i) check(upload_cases[i], got[i], r.transfers[i]);
}

const auto both_modes = every_relay_mode();

INSTANTIATE_TEST_SUITE_P(BothModes, UploadCase, testing::Combine(both_modes, testing::ValuesIn(upload_cases)),
                         [](const testing::TestParamInfo<std::tuple<relay_mode, upload_case>>& info) {
                             return relay_mode_name({std::get<0>(info.param), info.index}) + "_" +
                                    std::get<1>(info.param).name;
                         });
INSTANTIATE_TEST_SUITE_P(BothModes, UploadSequence, both_modes, relay_mode_name);

}  // namespace
