// Nanoseconds per frame of every device type with typical settings (per
// sounding voice for the poly synth), and whole renders of modules with 1 to
// 32 poly synth channels and 1x, 2x, 4x the rows, so that the cost per frame
// per channel can be seen to stay flat.
//
//   build/bench/zef_bench                       everything
//   build/bench/zef_bench --benchmark_filter=Device
//
// bench/time_against.sh builds the same cases against a reference build.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "testing/module_generator.h"
#include "render/render_loop.h"
#include "song/device_factory.h"
#include "format/module_format.h"
#include "song/song.h"

namespace zef::bench {
namespace {

using testing::cell;
using testing::empty_pattern;
using testing::poly_scaling_module;
using testing::set_row;
using testing::song_like_module;

constexpr int FRAMES = 3000;  // one row at 126 bpm and 7 rows per beat

// Column-major bytes of `rows` rows of a channel.
std::vector<uint8_t> column_major(const ModuleChannel& channel) {
    const int width = row_width(channel.type, channel.voices);
    std::vector<uint8_t> out(static_cast<size_t>(channel.row_count) * width + 1);
    for (int k = 0; k < channel.row_count; ++k) {
        for (int j = 0; j < width; ++j) out[static_cast<size_t>(j) * channel.row_count + k] = channel.rows[k * width + j];
    }
    return out;
}

// A stereo test signal: two detuned sines at about -6 dBFS.
std::vector<float> test_signal() {
    std::vector<float> signal(2 * FRAMES);
    for (int i = 0; i < FRAMES; ++i) {
        signal[2 * i] = static_cast<float>(0.5 * std::sin(i * 0.031));
        signal[2 * i + 1] = static_cast<float>(0.5 * std::sin(i * 0.029 + 1.0));
    }
    return signal;
}

struct DeviceCase {
    ModuleChannel channel;
    bool generator;
};

DeviceCase device_case(uint8_t type) {
    DeviceCase c{empty_pattern(type, 1), is_generator(type)};
    switch (type) {
        case CHANNEL_DRUM_SYNTH: {
            // A kick every 8 rows; rows enough for any run of the benchmark.
            c.channel = empty_pattern(type, 65535);
            set_row(c.channel, 0, {48, 3, 40, 128, 120, 64, 40, 120, 30, 100, 120, 90, 60, 200, 0, 0, 0});
            for (int k = 0; k < 65535; k += 8) {
                cell(c.channel, k, 14) = 220;
                cell(c.channel, k, 15) = 200;
                cell(c.channel, k, 16) = 180;
            }
            break;
        }
        case CHANNEL_MONO_SYNTH:
            c.channel = empty_pattern(type, 1);
            set_row(c.channel, 0, {2, 0, 200, 150, 140, 1, 90, 80, 60, 70, 0x45});
            break;
        case CHANNEL_CLIPPER: set_row(c.channel, 0, {30, 230}); break;
        case CHANNEL_RESONANT_FILTER: set_row(c.channel, 0, {1, 60, 80}); break;
        case CHANNEL_STEREO_DELAY: set_row(c.channel, 0, {200, 200, 90, 80, 40, 52, 0, 0, 100, 90}); break;
        case CHANNEL_COMPRESSOR: set_row(c.channel, 0, {180, 3, 14}); break;
        case CHANNEL_MODULATED_DELAY: set_row(c.channel, 0, {60, 30, 1}); break;
        case CHANNEL_EQUALIZER: set_row(c.channel, 0, {150, 120, 140, 60, 40, 90, 60, 200, 30}); break;
        case CHANNEL_WAVE_FOLDER: set_row(c.channel, 0, {40, 120, 90}); break;
        case CHANNEL_REVERB: set_row(c.channel, 0, {200, 70, 180, 200, 0}); break;
        default: break;
    }
    return c;
}

void Device(benchmark::State& state) {
    const uint8_t type = static_cast<uint8_t>(state.range(0));
    state.SetLabel(channel_type_name(type));
    DeviceCase c = device_case(type);
    const std::vector<uint8_t> pattern = column_major(c.channel);
    NoiseSource noise(shared_dsp_tables().noise);
    DeviceContext context{&shared_dsp_tables(), &noise};
    std::unique_ptr<zef::Device> device = create_device(type, c.channel.row_count, pattern.data(), 0, context);
    const std::vector<float> signal = test_signal();
    std::vector<float> buffer(2 * FRAMES);
    device->tick();
    for (auto _ : state) {
        // Effects work in place: each row starts from the same input.
        if (!c.generator) std::memcpy(buffer.data(), signal.data(), signal.size() * sizeof(float));
        benchmark::DoNotOptimize(device->render(buffer.data(), FRAMES, 1.0f));
        benchmark::ClobberMemory();
        if (type == CHANNEL_DRUM_SYNTH) device->tick();
    }
    state.counters["ns_per_frame"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * FRAMES, benchmark::Counter::kIsRate |
                                                                                 benchmark::Counter::kInvert);
}
// Every device kind but the poly synth, which has benchmarks of its own.
BENCHMARK(Device)
    ->Apply([](benchmark::internal::Benchmark* b) {
        for (const uint8_t type : device_types()) {
            if (type != CHANNEL_POLY_SYNTH) b->Arg(type);
        }
    })
    ->Unit(benchmark::kMicrosecond);

// The poly synth with `voices` note columns, each sounding one voice that
// holds at its sustain level (release 0 keeps it sounding), filtered, with
// the filter sweep over (arg 1 = 0), running through every row (1), or
// short as in the embedded song's synths (2: a sweep time of 30, about two
// rows, the notes struck again every second row).
void PolySynthVoices(benchmark::State& state) {
    const int voices = static_cast<int>(state.range(0));
    const bool sweeping = state.range(1) != 0;
    const bool short_sweep = state.range(1) == 2;
    // The short sweeps strike their notes again every second row, through
    // rows enough for any run; the others sound one row's notes for good.
    const int rows = short_sweep ? 65535 : 1;
    ModuleChannel poly = empty_pattern(CHANNEL_POLY_SYNTH, rows, voices);
    set_row(poly, 0,
            {128, 0, 2, 150, 110, 136, 2, 30, 150, 3, static_cast<uint8_t>(short_sweep ? 1 : 0), 1, 90, 80,
             static_cast<uint8_t>(short_sweep ? 30 : 254), 160, 70});
    for (int k = 0; k < rows; k += 2) {
        for (int v = 0; v < voices; ++v) cell(poly, k, 17 + v) = static_cast<uint8_t>(0x31 + 2 * v);
    }
    const std::vector<uint8_t> pattern = column_major(poly);
    NoiseSource noise(shared_dsp_tables().noise);
    DeviceContext context{&shared_dsp_tables(), &noise};
    auto device = create_device(CHANNEL_POLY_SYNTH, rows, pattern.data(), voices, context);
    std::vector<float> buffer(2 * FRAMES);
    device->tick();
    // A sweep of 254/256 s is over after about 15 rows.
    if (!sweeping) {
        for (int i = 0; i < 20; ++i) device->render(buffer.data(), FRAMES, 1.0f);
    }
    int64_t rendered = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(device->render(buffer.data(), FRAMES, 1.0f));
        benchmark::ClobberMemory();
        ++rendered;
        if (short_sweep) {
            device->tick();
        } else if (sweeping && rendered % 10 == 0) {
            state.PauseTiming();
            device = create_device(CHANNEL_POLY_SYNTH, 1, pattern.data(), voices, context);
            device->tick();
            state.ResumeTiming();
        }
    }
    state.counters["ns_per_voice_frame"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * FRAMES * voices,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(PolySynthVoices)
    ->ArgsProduct({{1, 2, 4, 8}, {0, 1, 2}})
    ->ArgNames({"voices", "sweep"})
    ->Unit(benchmark::kMicrosecond);

class NullSink : public RowSink {
public:
    bool row(int32_t, const float* mix, int32_t, uint8_t) override {
        benchmark::DoNotOptimize(mix[0]);
        return true;
    }
};

// A whole render of `channels` poly synths (one note column each) into a
// compressor, `scale` x 100 rows of 3000 frames, on `threads` threads.
void PolyScaling(benchmark::State& state) {
    const int channels = static_cast<int>(state.range(0));
    const int rows = 100 * static_cast<int>(state.range(1));
    const int threads = static_cast<int>(state.range(2));
    const std::vector<uint8_t> image = write_module(poly_scaling_module(channels, rows));
    for (auto _ : state) {
        state.PauseTiming();
        LoadError error;
        std::unique_ptr<Song> song = Song::load(image, error);
        NullSink sink;
        state.ResumeTiming();
#ifdef ZEF_BENCH_REFERENCE
        (void)threads;  // a reference build before threads: one thread only
        render_rows(*song, sink, nullptr, -1);
#else
        render_rows(*song, sink, nullptr, -1, threads);
#endif
    }
    state.counters["ns_per_frame_per_channel"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * rows * FRAMES * channels,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(PolyScaling)
    ->ArgsProduct({{1, 2, 4, 8, 16, 32}, {1, 2, 4}, {1}})
    ->ArgsProduct({{8, 32}, {1}, {2, 4, 8}})
    ->ArgNames({"channels", "rows_x100", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace zef::bench

BENCHMARK_MAIN();
