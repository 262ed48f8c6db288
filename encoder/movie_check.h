#pragma once
// Reading a written movie back before the recording behind it is let go: a movie that a full
// disk, a crash or a fault cut short must never be taken for a finished one.

#include <functional>
#include <string>
#include <vector>

struct MovieExpectation {
    double videoSeconds = -1;  // where the pictures must reach; below 0, no picture stream needed
    double audioSeconds = -1;  // how long the sound must last; below 0, no sound stream needed
    double picturePeriod = 0.05;  // how far the pictures may fall short
};

// Opens the movie with the demuxer and reads every packet: the file must hold a stream for each
// kind of material expected, with packets that reach the expected end, less one picture period
// for pictures and one codec frame for sound. False, with the reason in `why`, otherwise.
bool Encoder_VerifyMovie(const char* path, const MovieExpectation& expected, std::string* why);

// True for a file that opens as a movie and holds not a single packet: what a movie writer
// stopped before anything reached its file leaves (its header alone).
bool Encoder_MovieIsEmpty(const char* path);

// Rewrites a movie written in fragments as an ordinary one (one index, before the media, as
// every player expects and so that it plays while it is still being read: a download, a mail
// attachment opened at once, a slow disk) through a temporary file beside it ("PATH.part", held
// locked), read back before it replaces the fragmented movie; until then the fragmented movie
// stays as it is. A fragment keeps no duration for its last picture: `videoEndSeconds`, when not
// negative, is where the movie's last picture ends (earlier or later than its fragment has it).
// `progress`, when given, hears how much of the movie has been read, 0 to 1, as the rewrite
// goes. False, with the reason in `why`, when it stays.
bool Encoder_Defragment(const char* path, double videoEndSeconds, std::string* why,
                        const std::function<void(double)>& progress = {});

// A movie that a killed recording left in fragments, rewritten as the recording's end would have
// (Encoder_Defragment). False, with the reason in
// `why`, when it stays as it is; also for a movie that is not in fragments (`why` empty).
bool Encoder_FinishFragmentedMovie(const char* path, std::string* why);

// One line for each stream of the movie, in its order, as a person would describe it: its kind,
// codec and profile, then picture size and rate, or sample rate and channels, bit rate, length
// and count of pictures. Empty when the file does not open as a movie.
std::vector<std::string> Encoder_DescribeStreams(const char* path);
