// What a device may offer beyond tick and render, so that the threaded walk
// can spread its work without knowing what the device is. A device that
// offers nothing renders as one task; one that offers both is taken as a
// noise user (its draws must keep their place, its render stays whole).
#pragma once

#include <cstdint>
#include <memory>

namespace zef {

// A device that draws from the song's one noise sequence. Draws are ordered
// by row, then by processing position; a device that can tell its draws for
// a row ahead can render on any thread from a private cursor set to its
// place in the sequence.
class NoiseUser {
public:
    // Follows the device's rows and state to count the draws of each render.
    class DrawForecast {
    public:
        virtual ~DrawForecast() = default;
        // As the device's tick.
        virtual void tick() = 0;
        // The draws of a render of `frames` frames; moves on as the render does.
        virtual uint32_t render(int frames) = 0;
    };

    // A forecast that starts from the device's present state.
    virtual std::unique_ptr<DrawForecast> forecast() const = 0;
    // render, with every draw taken from the sequence at `cursor` on instead
    // of from the song's cursor.
    virtual int render_from(float* buffer, int frames, float level, uint32_t cursor) = 0;

protected:
    ~NoiseUser() = default;
};

// A device whose render splits into items (voices, say) that render apart,
// at the same time, and are added back in a fixed order: the result is that
// of render, bit for bit.
class SplitRender {
public:
    static constexpr int MAX_PARTS = 6;

    // Items that render side by side in about the time of one: parts are
    // best made of whole groups.
    virtual int split_group() const = 0;
    // The most items that one render can have.
    virtual int split_capacity() const = 0;
    // Starts a render of `frames` frames: clears `buffer` and returns the
    // number of items to render.
    virtual int begin_split(float* buffer, int frames) = 0;
    // Renders items [from, to) as part `part` (0 .. MAX_PARTS - 1): part 0
    // into `buffer`, any other part each item into its own `frames` doubles
    // of `values`. Different parts may render at the same time.
    virtual void render_part(int part, int from, int to, float* buffer, double* values, int frames, float level) = 0;
    // Adds the values of items [from, count) in order, after those rendered
    // into `buffer`, and returns what render returns.
    virtual int end_split(float* buffer, int frames, int count, int from, const double* values) = 0;

protected:
    ~SplitRender() = default;
};

}  // namespace zef
