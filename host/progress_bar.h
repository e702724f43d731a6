// The 60-cell progress bar drawn while the rows render.
#pragma once

#include <cstdint>
#include <cstdio>

#include "render/render_loop.h"

namespace zef {

class ProgressBar final : public RowProgress {
public:
    // `out` null draws nothing.
    ProgressBar(std::FILE* out, int32_t song_rows) : out_(out), song_rows_(song_rows) {}

    // Sixty dots, then back to the first so that each star overwrites one.
    void start() {
        if (out_ == nullptr) return;
        std::fputs(" Rendering WAV [", out_);
        for (int k = 0; k < CELLS; ++k) std::fputc('.', out_);
        std::fputs("]\r Rendering WAV [", out_);
        std::fflush(out_);
    }

    // After row `row` (0-based) was written; at most one star per row.
    void row_done(int32_t row) override {
        if (out_ == nullptr || song_rows_ <= 0) return;
        const int64_t q = static_cast<int64_t>(CELLS) * row / song_rows_;
        if (q > stars_shown_) {
            std::fputc('*', out_);
            std::fflush(out_);
            stars_shown_ = q;
        }
    }

    void finish() {
        if (out_ == nullptr) return;
        std::fputs("*\n\n", out_);
        std::fflush(out_);
    }

private:
    static constexpr int CELLS = 60;
    std::FILE* out_;
    int32_t song_rows_;
    int64_t stars_shown_ = 0;
};

}  // namespace zef
