// A small CLAP host of the tests' own: loads a plugin file, restores and
// saves its state through clap.state, and runs its process call along a
// transport of the host's.
#pragma once

#include <dlfcn.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "clap/entry.h"
#include "clap/ext/params.h"
#include "clap/ext/state.h"
#include "clap/plugin-factory.h"

namespace zef_plugin_test {

// Loads a plugin library, creates its one plugin and drives it from the test's own calls. The
// constructor goes from library to entry, factory, plugin and state extension, and stops with
// `error_` set at a step that fails. Check `ok()` before the other calls, since they use `plugin_`
// and `state_` without a test for null. `start()` must succeed before `process()`, which reads the
// rate kept there. Calls back from the plugin reach this object through `host_.host_data`.
class ClapHost {
public:
    explicit ClapHost(const std::string& path) {
        // RTLD_NOW resolves every function symbol here, so a missing one fails the load with a
        // message from `dlerror` instead of stopping a test at the first call.
        library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library_ == nullptr) {
            error_ = dlerror();
            return;
        }
        entry_ = static_cast<const clap_plugin_entry_t*>(dlsym(library_, "clap_entry"));
        if (entry_ == nullptr || !entry_->init(path.c_str())) {
            error_ = "no clap_entry, or its init failed";
            return;
        }
        const auto* factory = static_cast<const clap_plugin_factory_t*>(entry_->get_factory(CLAP_PLUGIN_FACTORY_ID));
        if (factory == nullptr || factory->get_plugin_count(factory) != 1) {
            error_ = "no factory with one plugin";
            return;
        }
        descriptor_ = factory->get_plugin_descriptor(factory, 0);
        // Set before the plugin exists: it may log from its `init`, and `log_message` casts this
        // pointer back to the ClapHost.
        host_.host_data = this;
        plugin_ = factory->create_plugin(factory, &host_, descriptor_->id);
        if (plugin_ == nullptr || !plugin_->init(plugin_)) {
            error_ = "the factory did not create the plugin";
            plugin_ = nullptr;
            return;
        }
        // Asked for only after `init`, as CLAP forbids `get_extension` before it.
        state_ = static_cast<const clap_plugin_state_t*>(plugin_->get_extension(plugin_, CLAP_EXT_STATE));
    }

    ~ClapHost() {
        // Undoes the set-up in reverse, each step only if its counterpart succeeded. The library
        // goes last because the plugin's code lives in it.
        if (plugin_ != nullptr) {
            if (processing_) plugin_->stop_processing(plugin_);
            if (active_) plugin_->deactivate(plugin_);
            plugin_->destroy(plugin_);
        }
        if (entry_ != nullptr) entry_->deinit();
        if (library_ != nullptr) dlclose(library_);
    }

    // The plugin holds the address of `host_`, and two copies would both destroy it. Moving is
    // ruled out too, so tests that pass a host around keep it in a `unique_ptr`.
    ClapHost(const ClapHost&) = delete;
    ClapHost& operator=(const ClapHost&) = delete;

    bool ok() const { return plugin_ != nullptr && state_ != nullptr; }
    const std::string& error() const { return error_; }
    const clap_plugin_descriptor_t* descriptor() const { return descriptor_; }
    const std::vector<std::string>& log() const { return log_; }

    // The name the plugin gives the parameter at `index`, "" without one.
    std::string parameter_name(uint32_t index) {
        // Asked anew on each call, so a name reflects the song loaded at that moment. `get_info`
        // returning false, as past the last index, gives "".
        const auto* params = static_cast<const clap_plugin_params_t*>(plugin_->get_extension(plugin_, CLAP_EXT_PARAMS));
        clap_param_info_t info{};
        if (params == nullptr || !params->get_info(plugin_, index, &info)) return "";
        return info.name;
    }
    int rescans() const { return rescans_; }

    bool load_state(const std::string& bytes) {
        In in{{nullptr, read}, &bytes, 0};
        // The stream's context is the struct that contains it, so it can be set only once `in` has
        // an address. Both `in` and the borrowed `bytes` need to last only for the call to `load`.
        in.stream.ctx = &in;
        return state_->load(plugin_, &in.stream);
    }

    bool save_state(std::string& bytes) {
        Out out{{nullptr, write}, {}};
        out.stream.ctx = &out;
        const bool saved = state_->save(plugin_, &out.stream);
        // Replaces the caller's string even when the save failed; look at the result first.
        bytes = out.bytes;
        return saved;
    }

    bool start(double rate, uint32_t max_frames) {
        // The smallest block is declared as 1 frame, so tests may use any size from 1 to
        // `max_frames`.
        active_ = plugin_->activate(plugin_, rate, 1, max_frames);
        processing_ = active_ && plugin_->start_processing(plugin_);
        rate_ = rate;
        return processing_;
    }

    // One block from `position` (in frames); appends the output, left and
    // right interleaved.
    clap_process_status process(uint32_t frames, bool playing, long long position, std::vector<float>& out) {
        left_.assign(frames, 1.0f);  // not silence: the plugin must write every sample
        right_.assign(frames, 1.0f);
        // Taken after the two `assign` calls, which may move the storage when a block is larger
        // than those before.
        float* channels[2] = {left_.data(), right_.data()};
        clap_audio_buffer_t output{channels, nullptr, 2, 0, 0};
        clap_event_transport_t transport{};
        transport.header = {sizeof transport, 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_TRANSPORT, 0};
        transport.flags = CLAP_TRANSPORT_HAS_TEMPO | CLAP_TRANSPORT_HAS_SECONDS_TIMELINE |
                          (playing ? CLAP_TRANSPORT_IS_PLAYING : 0);
        transport.tempo = 120.0;
        // CLAP gives seconds in fixed point, 2^31 units to the second. At 44100 Hz one frame is
        // about 48695.77 units, so frame 1 is sent as 48696. The rounding is at most half a unit,
        // far below a frame, so the plugin can find the exact frame again.
        transport.song_pos_seconds =
            std::llround(static_cast<double>(position) * static_cast<double>(CLAP_SECTIME_FACTOR) / rate_);
        transport.tsig_num = 4;
        transport.tsig_denom = 4;
        clap_input_events_t in_events{nullptr, no_events, no_event};
        clap_output_events_t out_events{nullptr, push_event};
        clap_process_t process{};
        // The steady time counts samples since activation, unlike the song
        // position: a plugin that plays from it is caught by every seek.
        process.steady_time = steady_;
        process.frames_count = frames;
        process.transport = &transport;
        process.audio_outputs = &output;
        process.audio_outputs_count = 1;
        process.in_events = &in_events;
        process.out_events = &out_events;
        // Advances while the transport is stopped as well, because it counts processed samples and
        // not song time.
        steady_ += frames;
        const clap_process_status status = plugin_->process(plugin_, &process);
        for (uint32_t i = 0; i < frames; ++i) {
            out.push_back(left_[i]);
            out.push_back(right_[i]);
        }
        return status;
    }

private:
    struct In {
        clap_istream_t stream;
        const std::string* bytes;
        size_t at;
    };
    struct Out {
        clap_ostream_t stream;
        std::string bytes;
    };
    // Gives the bytes in pieces of at most 1000, as a host's file may.
    static int64_t CLAP_ABI read(const clap_istream_t* stream, void* buffer, uint64_t size) {
        auto* in = static_cast<In*>(stream->ctx);
        // A state of 2500 bytes read into a large buffer comes as 1000, 1000 and 500, then 0 for
        // the end of the stream. A plugin that reads only once would get a truncated song.
        const size_t n = std::min<size_t>({size, in->bytes->size() - in->at, 1000});
        std::memcpy(buffer, in->bytes->data() + in->at, n);
        in->at += n;
        return static_cast<int64_t>(n);
    }
    static int64_t CLAP_ABI write(const clap_ostream_t* stream, const void* buffer, uint64_t size) {
        // Appends, so a plugin may save in as many pieces as it likes; each is taken whole.
        static_cast<Out*>(stream->ctx)->bytes.append(static_cast<const char*>(buffer), size);
        return static_cast<int64_t>(size);
    }
    static uint32_t CLAP_ABI no_events(const clap_input_events_t*) { return 0; }
    static const clap_event_header_t* CLAP_ABI no_event(const clap_input_events_t*, uint32_t) { return nullptr; }
    static bool CLAP_ABI push_event(const clap_output_events_t*, const clap_event_header_t*) { return true; }

    // The layout of the `clap.log` host extension, declared here by hand. It has to match CLAP's
    // own struct, as the plugin calls through it.
    struct Log {
        void(CLAP_ABI* log)(const clap_host_t* host, int32_t severity, const char* message);
    };
    static void CLAP_ABI log_message(const clap_host_t* host, int32_t, const char* message) {
        static_cast<ClapHost*>(host->host_data)->log_.push_back(message);
    }
    static void CLAP_ABI rescan(const clap_host_t* host, clap_param_rescan_flags flags) {
        // `flags` is a bit mask. Only a rescan of parameter info counts, the kind that announces
        // changed names.
        if (flags & CLAP_PARAM_RESCAN_INFO) ++static_cast<ClapHost*>(host->host_data)->rescans_;
    }
    static void CLAP_ABI clear(const clap_host_t*, clap_id, clap_param_clear_flags) {}
    static const void* CLAP_ABI host_extension(const clap_host_t*, const char* id) {
        // Static, so the pointers handed out stay valid for the plugin's whole life. All hosts
        // share them; the callbacks find their own host through `host_data`.
        static const Log LOG{log_message};
        static const clap_host_params_t PARAMS{rescan, clear, host_nothing};
        if (std::strcmp(id, "clap.log") == 0) return &LOG;
        if (std::strcmp(id, CLAP_EXT_PARAMS) == 0) return &PARAMS;
        return nullptr;
    }
    static void CLAP_ABI host_nothing(const clap_host_t*) {}

    // Requests for a restart, for processing or for a main-thread callback do nothing: the test
    // alone decides what is called and when.
    clap_host_t host_{CLAP_VERSION, nullptr, "zef test host", "zef", "", "0", host_extension,
                      host_nothing, host_nothing, host_nothing};
    void* library_ = nullptr;
    const clap_plugin_entry_t* entry_ = nullptr;
    const clap_plugin_descriptor_t* descriptor_ = nullptr;
    const clap_plugin_t* plugin_ = nullptr;
    const clap_plugin_state_t* state_ = nullptr;
    std::string error_;
    std::vector<std::string> log_;
    std::vector<float> left_, right_;
    double rate_ = 44100.0;
    // Starts far from 0 so that it differs from the song position even in a first block at frame
    // 0.
    int64_t steady_ = 1000000;
    int rescans_ = 0;
    bool active_ = false;
    bool processing_ = false;
};

}  // namespace zef_plugin_test
