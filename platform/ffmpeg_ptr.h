#pragma once
// std::unique_ptr deleters for FFmpeg objects whose free functions take the pointer's address
// (avcodec_free_context, av_frame_free, av_packet_free, avformat_close_input, ...):
//
//   using FramePtr = std::unique_ptr<AVFrame, FfFree<av_frame_free>>;

template <auto FreeFn>
struct FfFree {
    template <class T>
    void operator()(T* p) const {
        FreeFn(&p);
    }
};
