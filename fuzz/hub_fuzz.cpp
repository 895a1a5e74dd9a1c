// Feeds arbitrary bytes to the video hub's message handling, as three peers of
// one hub would send them, without sockets. The input is a list of lines; the
// first byte of a line says what it is:
//   a b c   a text message from peer 0, 1 or 2 (the rest of the line)
//   A B C   a media frame from that peer
//   x y z   that peer's connection ends (a fresh one takes its place)
// any other line is a text message from peer 0. In text, @a, @b and @c stand
// for the id of the stream that peer last published, which no input could guess.
// The hub must never throw or crash; every reply must be a JSON object with a
// text type (an error one with its code, message and request); a frame must
// carry the hub's stream id; once every peer has left no stream remains.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "backend/video_hub_relay.h"
#include "tests/backend/video_hub_wire.h"

namespace {

constexpr char kHubFuzzKey[] = "hub-fuzz-service-key";
constexpr int kHubFuzzPeers = 3;

void require(bool condition) {
    if (!condition) __builtin_trap();
}

class FuzzPeer final : public backend::VideoHubPeer {
public:
    void sendText(std::string text) override {
        pf::Json reply = pf::Json::parse(text, nullptr, false);
        require(reply.is_object() && reply.contains("type") && reply["type"].is_string());
        const std::string& type = reply["type"].get_ref<const std::string&>();
        if (type == "error") {
            require(reply["code"].is_number_integer() && reply["message"].is_string() && reply["request"].is_string());
        } else if (type == "published") {
            require(reply["stream"].is_object() && reply["stream"]["id"].is_string());
            published = reply["stream"]["id"];
        }
    }

    void sendMedia(std::shared_ptr<const std::string> frame, std::uint8_t kind) override {
        require(frame && frame->size() >= 2 + 20 + 8);
        require(static_cast<std::uint8_t>((*frame)[0]) == kind && static_cast<std::uint8_t>((*frame)[1]) == 20);
    }

    void closeAfterFlush() override { closing = true; }

    std::string published;
    bool closing = false;
};

// The message with @a, @b and @c replaced by the peers' published stream ids.
std::string withStreamIds(std::string_view line, const std::unique_ptr<FuzzPeer> (&peers)[kHubFuzzPeers]) {
    std::string text;
    text.reserve(line.size());
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '@' && i + 1 < line.size() && line[i + 1] >= 'a' && line[i + 1] < 'a' + kHubFuzzPeers) {
            text += peers[line[i + 1] - 'a']->published;
            ++i;
            continue;
        }
        text += line[i];
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    backend::VideoHubRelay relay(kHubFuzzKey, hub_wire::memberChecks());
    std::unique_ptr<FuzzPeer> peers[kHubFuzzPeers];
    for (auto& peer : peers) peer = std::make_unique<FuzzPeer>();
    auto replace = [&](int i) {
        relay.leave(*peers[i]);
        peers[i] = std::make_unique<FuzzPeer>();
    };

    std::string_view input(reinterpret_cast<const char*>(data), size);
    while (!input.empty()) {
        std::size_t end = input.find('\n');
        std::string_view line = input.substr(0, end);
        input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
        if (line.empty()) continue;
        char selector = line[0];
        if (selector >= 'x' && selector < 'x' + kHubFuzzPeers) {
            replace(selector - 'x');
        } else if (selector >= 'A' && selector < 'A' + kHubFuzzPeers) {
            relay.onMedia(*peers[selector - 'A'], line.substr(1));
        } else if (selector >= 'a' && selector < 'a' + kHubFuzzPeers) {
            relay.onText(*peers[selector - 'a'], withStreamIds(line.substr(1), peers));
        } else {
            relay.onText(*peers[0], withStreamIds(line, peers));
        }
        // A refused connection is closed by its owner, which then lets the relay know.
        for (int i = 0; i < kHubFuzzPeers; ++i)
            if (peers[i]->closing) replace(i);
    }
    for (int i = 0; i < kHubFuzzPeers; ++i) replace(i);
    require(relay.streamCount() == 0);
    return 0;
}
