// The library log hook and the encoder's trace lines, as they reach the log's sink.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "encoder/encoder.h"
#include "tests/support/movie_test_util.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

using namespace movietest;

namespace {

// Lets unique_ptr release a context through the library's own free call, which wants the address
// of a pointer; only the local copy c is nulled by it.
struct CodecContextFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
using Context = std::unique_ptr<AVCodecContext, CodecContextFree>;

// The context is allocated but never opened: allocation already sets the class pointer that av_log
// reads, and nothing here encodes.
Context mpeg4Context() {
    return Context(avcodec_alloc_context3(avcodec_find_encoder(AV_CODEC_ID_MPEG4)));
}

// Builds the prefix expected for ctx, which must not be null. An object passed to av_log starts
// with a pointer to its AVClass, hence the double pointer. The address printed is that of the
// class, not of ctx, so two codec contexts of one codec share a prefix.
std::string prefixOf(void* ctx) {
    const AVClass* cls = *static_cast<const AVClass**>(ctx);
    char buf[256];
    std::snprintf(buf, sizeof buf, "[%s @ %p]", cls->item_name(ctx), static_cast<const void*>(cls));
    return buf;
}

// Global because the sink is a plain function and can capture nothing. It has no lock, so only a
// single-threaded test may use it.
std::vector<std::string> secondLines;
void secondSink(LogLevel level, const char* subsystem, const char* text) {
    if (level == LogLevel::Trace && std::string(subsystem) == "encoder")
        secondLines.emplace_back(text);
}

// The hook says so in the log and hands the library's messages to whichever sink the log has.
TEST(EncoderTrace, ASecondSinkReplacesTheFirst) {
    const LogCapture log;
    Encoder_SetTrace();
    Trace::clear();
    secondLines.clear();
    logSetSink(secondSink);
    // Called again after the sink changed, so that its own announcement is the first line the new
    // sink stores.
    Encoder_SetTrace();
    av_log(nullptr, AV_LOG_INFO, "after the second\n");
    EXPECT_TRUE(Trace::lines().empty());

    ASSERT_GE(secondLines.size(), 2u);
    EXPECT_EQ(secondLines.front(), "Setting av log callback");
    EXPECT_EQ(secondLines.back(), "after the second");
    EXPECT_EQ(av_log_get_level(), AV_LOG_DEBUG);
}

// A message from a context with a class gets "[item @ class]" right before it; others none.
TEST(EncoderTrace, LibraryMessagesCarryTheContextPrefix) {
    const LogCapture log;
    Encoder_SetTrace();
    Context ctx = mpeg4Context();
    ASSERT_TRUE(ctx);
    Trace::clear();
    av_log(ctx.get(), AV_LOG_INFO, "%d frames\n", 3);
    av_log(nullptr, AV_LOG_ERROR, "%d frames\n", 3);
    // AV_LOG_TRACE lies beyond the AV_LOG_DEBUG level, but av_log leaves level filtering to the
    // callback, so the hook still gets it. The text has no newline and must arrive all the same.
    av_log(ctx.get(), AV_LOG_TRACE, "continued");  // every level, every piece of a line
    const std::vector<std::string> lines = Trace::lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], prefixOf(ctx.get()) + "3 frames");
    // Checks the prefix against a literal as well, independently of prefixOf; rfind from position
    // 0 matches only at the start.
    EXPECT_EQ(lines[0].rfind("[mpeg4 @ 0x", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "3 frames");
    EXPECT_EQ(lines[2], prefixOf(ctx.get()) + "continued");
}

TEST(EncoderTrace, LongMessagesAreCut) {
    const LogCapture log;
    Encoder_SetTrace();
    Trace::clear();
    const std::string longText(500, 'x');
    av_log(nullptr, AV_LOG_INFO, "%s", longText.c_str());
    ASSERT_EQ(Trace::lines().size(), 1u);
    // Of 500 characters the first 127 remain, and the single line shows that the rest is dropped
    // rather than carried over.
    EXPECT_EQ(Trace::lines()[0], std::string(127, 'x'));
}

// Each thread assembles its own lines: messages logged at once from two threads stay whole.
TEST(EncoderTrace, ThreadsDoNotShareTheHooksBuffers) {
    const LogCapture log;
    Encoder_SetTrace();
    Context a = mpeg4Context(), b = mpeg4Context();
    // The two texts differ in letter, length and prefix, so a mixed line equals neither. Their 100
    // and 120 characters stay below the cut at 127.
    const std::string wantA = prefixOf(a.get()) + std::string(100, 'a');
    const std::string wantB = std::string(120, 'b');
    Trace::clear();
    constexpr int kMessages = 3000;
    std::thread ta([&] {
        for (int i = 0; i < kMessages; ++i)
            av_log(a.get(), AV_LOG_DEBUG, "%s\n", std::string(100, 'a').c_str());
    });
    std::thread tb([&] {
        for (int i = 0; i < kMessages; ++i)
            av_log(nullptr, AV_LOG_DEBUG, "%s\n", std::string(120, 'b').c_str());
    });
    ta.join();
    tb.join();
    int seenA = 0, seenB = 0, other = 0;
    for (const std::string& l : Trace::lines()) {
        if (l == wantA)
            ++seenA;
        else if (l == wantB)
            ++seenB;
        else
            ++other;
    }
    // A lost message lowers its thread's count, while a torn or merged one lands in other.
    EXPECT_EQ(seenA, kMessages);
    EXPECT_EQ(seenB, kMessages);
    EXPECT_EQ(other, 0);
}

// The encoder's own lines go to the log, in the order of the open's steps.
TEST(EncoderTrace, OpenTracesItsSteps) {
    const LogCapture log;
    Encoder_SetTrace();
    TempDir dir;
    MovieEncoder enc;
    Trace::clear();
    ASSERT_EQ(openMovie(enc, dir.file("steps.mp4")), ENCODER_OK);
    Encoder_Close(enc, 1);
    const char* const order[] = {
        "Before finding output codec", "Before new video stream",
        "Before new audio stream",     "before getcontextdefault2",
        "before findcodecordie",       "before exit newaudiostream",
        "Opening file with header",    "End of open file with header",
        "Before av_set_parameters",    "set parameters",
    };
    std::vector<std::string> lines;
    // Leaves out the library's prefixed lines; the empty test comes first because l[0] needs a
    // character.
    for (const std::string& l : Trace::lines())
        if (l.empty() || l[0] != '[') lines.push_back(l);
    size_t at = 0;
    for (const char* want : order) {
        // Each search starts just past the previous match: a step found at index 4 makes the next
        // start at 5. Unlisted lines may lie between, but a step out of order is not found.
        auto it = std::find(lines.begin() + long(at), lines.end(), want);
        ASSERT_NE(it, lines.end()) << want;
        at = size_t(it - lines.begin()) + 1;
    }
}

}  // namespace
