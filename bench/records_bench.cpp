// Text -> record -> text of a message with 20 recipients and of a post with 5 media, against plain JSON
// text -> parse -> dump of the same document and a copy of the parsed document, in the same run. Prints the
// ratios at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "model/MyHV_Message.h"
#include "model/MyHV_Post.h"
#include "platform/foundation/log.h"

namespace {

// Called once per run of a message benchmark, outside the timed loop, so the record, plain JSON
// and copy benchmarks start from equal content. The recipients form an object keyed by the same id
// that each entry repeats in its userId, user_1000 to user_1019.
pf::Json messageDocument() {
    pf::Json recipients = pf::Json::object();
    for (int i = 0; i < 20; ++i) {
        std::string id = "user_" + std::to_string(1000 + i);
        // A remainder of 0 gives READ, so i = 0, 3, ..., 18 makes 7 recipients READ and the other
        // 13 RECEIVED. The timestamps step by one, so no two entries are equal.
        recipients[id] = {
            {"userId", id}, {"status", i % 3 ? "RECEIVED" : "READ"}, {"timestamp_update", 1700000000000 + i}};
    }
    return {{"details",
             {{"messageId", "-NqA1b2C3d4E5f6G7h8"},
              {"conversationId", "-NqZ9y8X7w6V5u4T3s2"},
              {"conversation_type", "PRIVATE_GROUP"},
              {"message_type", "MEDIA"},
              {"senderId", "user_1000"},
              {"sender_fullname", "Maria Rossi"},
              {"timestamp_creation", 1700000000000},
              {"text", "Here are the slides of this morning's case discussion."},
              {"timestamp_update", 1700000000100},
              {"availability_status", "ENABLED"}}},
            {"media",
             {{"file_type", "PDF"},
              {"file_url", "https://storage.example.org/demo/conversations/c/media/m_1700000000000.pdf"},
              {"file_size", "1.2 MB"},
              {"caption", "Slides"},
              {"thumbnail_url", "https://storage.example.org/demo/conversations/c/thumbnail/m_1700000000000.jpg"},
              {"thumbnail_width", 320},
              {"thumbnail_height", 240},
              {"timestamp_update", 1700000000200}}},
            {"recipients", recipients}};
}

// Here the media sit in an object inside "main", one level deeper than the message's single
// "media" section, and "counters" adds a section made of numbers.
pf::Json postDocument() {
    pf::Json medias = pf::Json::object();
    for (int i = 0; i < 5; ++i) {
        std::string id = "media_" + std::to_string(i);
        // The id and sequence count from 0 but the caption from 1: i = 0 gives media_0, sequence
        // 0, "Figure 1".
        medias[id] = {{"mediaId", id},
                      {"sequence", i},
                      {"file_type", "IMAGE"},
                      {"file_url", "https://storage.example.org/demo/posts/p/main/image/" + id + ".jpg"},
                      {"file_size", "640 KB"},
                      {"caption", "Figure " + std::to_string(i + 1)},
                      {"thumbnail_url", "https://storage.example.org/demo/posts/p/main/thumbnail/" + id + ".jpg"},
                      {"thumbnail_width", 400},
                      {"thumbnail_height", 300},
                      {"timestamp_update", 1700000000000 + i}};
    }
    return {{"details",
             {{"postId", "-NpPost0001"},
              {"sectionId", "-NpSection01"},
              {"creatorId", "user_1000"},
              {"post_type", "TYPE_NORMAL"},
              {"conversationId", "-NpConv0001"},
              {"timestamp_creation", 1700000000000},
              {"timestamp_update", 1700000000500},
              {"availability_status", "ENABLED"}}},
            {"counters",
             {{"counter_likes", 12},
              {"counter_visualizations", 340},
              {"counter_messages_sent", 8},
              {"counter_streaming_seconds", 0},
              {"timestamp_update", 1700000000600}}},
            {"main",
             {{"title", "Atypical presentation of a common disease"},
              {"message", "A short case report with pictures from the follow-up visits."},
              {"timestamp_update", 1700000000700},
              {"medias", medias}}}};
}

// Both sides start from JSON text and end with JSON text.
template <class Record>
void recordRoundTrip(benchmark::State& state, const pf::Json& document) {
    // Serialized once before the loop, so making the input text is not part of the measured time.
    const std::string text = document.dump();
    for (auto _ : state) {
        // A new record for each pass keeps state from carrying over, and puts its allocation and
        // destruction into the measured time.
        auto record = std::make_shared<Record>();
        record->setFromDictionary(pf::Json::parse(text));
        // The record goes back to text by way of a JSON document, so a pass pays for parse, fill,
        // rebuild and dump.
        std::string out = record->getDictionary(MyHV_Mode::Database).dump();
        benchmark::DoNotOptimize(out);
    }
}

// Parses and dumps the same text as recordRoundTrip but builds no record, which makes it the
// denominator of the first printed ratio.
void jsonRoundTrip(benchmark::State& state, const pf::Json& document) {
    const std::string text = document.dump();
    for (auto _ : state) {
        pf::Json parsed = pf::Json::parse(text);
        std::string out = parsed.dump();
        benchmark::DoNotOptimize(out);
    }
}

// The floor of the record's own share: a copy of the parsed document.
void jsonCopy(benchmark::State& state, const pf::Json& document) {
    for (auto _ : state) {
        // The copy dies at the end of the pass, so the time covers making and destroying it, with
        // no parsing or dumping.
        pf::Json copy = document;
        benchmark::DoNotOptimize(copy);
    }
}

void BM_Message_Record(benchmark::State& s) {
    recordRoundTrip<MyHV_Message>(s, messageDocument());
}
void BM_Message_Json(benchmark::State& s) {
    jsonRoundTrip(s, messageDocument());
}
void BM_Message_JsonCopy(benchmark::State& s) {
    jsonCopy(s, messageDocument());
}
void BM_Post_Record(benchmark::State& s) {
    recordRoundTrip<MyHV_Post>(s, postDocument());
}
void BM_Post_Json(benchmark::State& s) {
    jsonRoundTrip(s, postDocument());
}
void BM_Post_JsonCopy(benchmark::State& s) {
    jsonCopy(s, postDocument());
}

// RatioReporter finds results by these exact names. Renaming one, or registering it with an
// argument (which appends a suffix such as "/8"), makes its ratio disappear without an error.
BENCHMARK(BM_Message_Record);
BENCHMARK(BM_Message_Json);
BENCHMARK(BM_Message_JsonCopy);
BENCHMARK(BM_Post_Record);
BENCHMARK(BM_Post_Json);
BENCHMARK(BM_Post_JsonCopy);

// Prints, after the usual table, the time of each record round trip over its plain JSON round trip.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Keeps only iteration runs, since aggregates such as mean or median are separate entries. The
    // accumulated time spans all iterations, so it is divided by their count: 0.5 s over 100000
    // iterations is 5 microseconds each. With repetitions, the last one overwrites the earlier
    // ones.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                perIteration_[run.benchmark_name()] = run.real_accumulated_time / static_cast<double>(run.iterations);
        }
        // The base class prints the usual table rows; without this call only the ratios would
        // appear.
        ConsoleReporter::ReportRuns(runs);
    }
    // Runs after the last benchmark has been reported, when both sides of a ratio can be in the
    // map.
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const char* family : {"Message", "Post"}) {
            auto record = perIteration_.find(std::string("BM_") + family + "_Record");
            auto json = perIteration_.find(std::string("BM_") + family + "_Json");
            auto copy = perIteration_.find(std::string("BM_") + family + "_JsonCopy");
            // A benchmark filter can leave out either side. The family is then skipped, its copy
            // ratio included, whereas a missing copy result drops only the second line.
            if (record == perIteration_.end() || json == perIteration_.end() || json->second <= 0) continue;
            // Both times are in the same unit, so it cancels: 12 microseconds over 8 prints 1.50x.
            std::printf("%s: text->record->text / text->parse->dump = %.2fx\n", family, record->second / json->second);
            if (copy != perIteration_.end() && copy->second > 0)
                std::printf("%s: text->record->text / copy of the parsed JSON = %.2fx\n", family,
                            record->second / copy->second);
        }
    }

private:
    std::map<std::string, double> perIteration_;
};

}  // namespace

int main(int argc, char** argv) {
    pf::setLogSink({});  // the trace line is still built; only its output is dropped
    // Removes the flags the library knows from argv, so what remains can be rejected before
    // anything runs.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    // Passing a reporter replaces the library's default console display and makes it call the
    // overrides above.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
