// Encoder objects keep apart: two movies open at once, each written by its own thread.

#include <gtest/gtest.h>

#include <barrier>
#include <thread>
#include <utility>

#include "encoder/encoder.h"
#include "encoder/encoder_session.h"
#include "tests/support/movie_test_util.h"

using namespace movietest;

namespace {

struct MovieAsked {
    const char* name;
    int width, height;
    double seconds;
    int64_t fragmentMicroseconds;  // 0: an ordinary movie
};

struct MovieWritten {
    int32_t opened = -100;
    int32_t submissions = -1;  // Encoder_FrameCount before the close
    bool writeFailed = true;
    int32_t closed = -100;
};

// Opens, feeds and closes one movie on its own object, meeting the other thread once both have
// opened (so both are open together) and once both have fed (so neither has closed yet).
void writeMovie(const TempDir& dir, const MovieAsked& asked, std::barrier<>& meeting,
                MovieWritten& out) {
    MovieEncoder enc;
    Encoder_SetFragmented(enc, asked.fragmentMicroseconds);
    out.opened = openMovie(enc, dir.file(asked.name), asked.width, asked.height);
    meeting.arrive_and_wait();
    feed(enc, asked.seconds, asked.width, asked.height);
    out.submissions = Encoder_FrameCount(enc);
    out.writeFailed = Encoder_WriteFailed(enc);
    meeting.arrive_and_wait();
    out.closed = Encoder_Close(enc, 1);
}

TEST(EncoderObjects, TwoMoviesOpenAtOnceOnTwoThreadsComeOutWhole) {
    struct Case {
        MovieAsked a, b;
    };
    const Case cases[] = {
        {{"a.mp4", 320, 240, 2.0, 0}, {"b.mov", 160, 120, 1.5, 0}},
        // The fragment length asked of one object is not the other's.
        {{"fragments.mp4", 320, 240, 2.0, 500000}, {"whole.mp4", 176, 144, 1.0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a.name) + " and " + c.b.name);
        TempDir dir;
        std::barrier<> meeting(2);
        MovieWritten a, b;
        std::thread ta([&] { writeMovie(dir, c.a, meeting, a); });
        std::thread tb([&] { writeMovie(dir, c.b, meeting, b); });
        ta.join();
        tb.join();

        for (const auto& [asked, written] : {std::pair{c.a, a}, std::pair{c.b, b}}) {
            SCOPED_TRACE(asked.name);
            ASSERT_EQ(written.opened, ENCODER_OK);
            // Each picture comes with its sound: two submissions a frame period.
            EXPECT_EQ(written.submissions, 2 * int(asked.seconds * 20));
            EXPECT_FALSE(written.writeFailed);
            EXPECT_EQ(written.closed, ENCODER_OK);

            const std::string path = dir.file(asked.name);
            const Movie m = probeMovie(path);
            ASSERT_EQ(m.status, 0);
            EXPECT_EQ(m.codecs(), (std::vector<std::string>{"mpeg4", "aac"}));
            const auto v = m.stream("video");
            EXPECT_EQ(v.at("width"), std::to_string(asked.width));
            EXPECT_EQ(v.at("height"), std::to_string(asked.height));
            EXPECT_EQ(packets(path, "v:0").size(), size_t(asked.seconds * 20));
            EXPECT_NEAR(number(m.stream("audio"), "duration"), asked.seconds, 0.002);
            const std::vector<std::string> boxes = topLevelBoxes(path);
            const bool fragmented = indexOf(boxes, "moof") < boxes.size();
            EXPECT_EQ(fragmented, asked.fragmentMicroseconds > 0);
            EXPECT_TRUE(decodesCleanly(path));
        }
    }
}

}  // namespace
