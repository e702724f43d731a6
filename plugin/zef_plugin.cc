// The zef synthesizer as a plugin: parameters, state and the process call,
// with the song played by SongPlayer.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <zef/zef.h>

#include "DistrhoPlugin.hpp"
#include "plugin/plugin_layout.h"
#include "plugin/song_player.h"
#include "plugin/song_state.h"

// Adapts the player to the plugin framework. Parameter changes go straight into the player's
// atomics and are taken at its next block, while run() passes the host's transport and the output
// buffers to process(). States take a longer path: setState() turns text or a file into a
// SongState, use() loads its module into the player, and only after that succeeds is the source
// kept for getState(). The state mutex guards just the two kept strings, so neither run() nor a
// parameter change ever takes it.
START_NAMESPACE_DISTRHO

using zef_plugin::CHANNEL_SLOTS;

class ZefPlugin : public Plugin {
public:
    // The zero is the program count: the plugin offers no presets.
    ZefPlugin() : Plugin(zef_plugin::PARAMETER_COUNT, 0, zef_plugin::STATE_COUNT) {}

protected:
    const char* getLabel() const override { return "zef"; }
    const char* getDescription() const override {
        return "Plays a zef song along the host's transport, exactly as zef renders it.";
    }
    const char* getMaker() const override { return "zef developers"; }
    const char* getHomePage() const override { return "https://zef.example.org/"; }
    const char* getLicense() const override { return "ISC"; }
    uint32_t getVersion() const override { return d_version(0, 1, 0); }
    int64_t getUniqueId() const override { return d_cconst('z', 'e', 'f', '1'); }

    void initAudioPort(bool input, uint32_t index, AudioPort& port) override {
        port.groupId = kPortGroupStereo;
        Plugin::initAudioPort(input, index, port);
    }

    void initParameter(uint32_t index, Parameter& parameter) override {
        using namespace zef_plugin;
        if (index == PARAMETER_VOLUME) {
            parameter.hints = kParameterIsAutomatable;
            parameter.name = "Volume";
            parameter.symbol = "volume";
            parameter.ranges.def = 1.0f;
            parameter.ranges.min = 0.0f;
            parameter.ranges.max = 2.0f;
            return;
        }
        const ChannelParameter channel = channel_parameter(index);
        parameter.hints = kParameterIsAutomatable | kParameterIsBoolean | kParameterIsInteger;
        // The name is a temporary, which is fine because the framework's String copies the
        // characters.
        parameter.name = channel_parameter_name(channel).c_str();
        parameter.symbol = channel_parameter_symbol(channel).c_str();
        parameter.ranges.def = 0.0f;
        parameter.ranges.min = 0.0f;
        parameter.ranges.max = 1.0f;
    }

    float getParameterValue(uint32_t index) const override { return values_[index]; }

    void setParameterValue(uint32_t index, float value) override {
        using namespace zef_plugin;
        if (index >= PARAMETER_COUNT) return;
        // Kept here as well as in the player, since getParameterValue() answers from this array.
        values_[index] = value;
        if (index == PARAMETER_VOLUME) {
            player_.set_gain(value);
            return;
        }
        const ChannelParameter channel = channel_parameter(index);
        // The host sends a float even for a switch: 0.5 and above is on, 0.49 is off.
        if (channel.solo) {
            player_.set_soloed(channel.slot, value >= 0.5f);
        } else {
            player_.set_muted(channel.slot, value >= 0.5f);
        }
    }

    void initState(uint32_t index, State& state) override {
        // The file first: a host restores the states in this order, so a
        // saved song wins over the file it was once loaded from.
        if (index == zef_plugin::STATE_FILE) {
            state.key = "file";
            state.label = "Song file";
            state.description = "A song source (.zefs) or module (.zef) to play";
            state.hints = kStateIsFilenamePath;
        } else {
            state.key = "song";
            state.label = "Song";
            state.hints = 0;
        }
        // Empty stands for "nothing set", and setState() ignores it, so restoring defaults does
        // not unload a song.
        state.defaultValue = "";
    }

    String getState(const char* key) const override {
        std::lock_guard<std::mutex> lock(state_mutex_);
        if (std::strcmp(key, "song") == 0) return String(source_.c_str());
        if (std::strcmp(key, "file") == 0) return String(file_.c_str());
        return String();
    }

    void setState(const char* key, const char* value) override {
        if (std::strcmp(key, "song") == 0) {
            if (value[0] == '\0') return;  // the default: no song yet
            // Only source text can arrive this way: a module image has a zero as its fourth byte,
            // so strlen would stop at 3 and the module check needs 4.
            use(zef_plugin::read_song_state(value, std::strlen(value), "song"), "song state");
        } else if (std::strcmp(key, "file") == 0) {
            if (value[0] == '\0') return;
            std::ifstream in(value, std::ios::binary);
            if (!in) {
                d_stderr("zef: %s: cannot be read", value);
                return;
            }
            const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const std::string name = zef_plugin::song_name_of_path(value);
            if (use(zef_plugin::read_song_state(bytes.data(), bytes.size(), name.c_str()), value)) {
                // Locked only now because use() takes the same non-recursive mutex itself; holding
                // it across that call would deadlock. A file that fails to load leaves the earlier
                // path in place.
                std::lock_guard<std::mutex> lock(state_mutex_);
                file_ = value;
            }
        }
    }

    void sampleRateChanged(double rate) override { report_rate(rate); }
    void activate() override { report_rate(getSampleRate()); }

    void run(const float**, float** outputs, uint32_t frames, const MidiEvent*, uint32_t) override {
        const TimePosition& time = getTimePosition();
        // The position is passed on while the transport is stopped too, so the player can be
        // positioned before playing starts. It is cast because the player counts in signed frames.
        player_.process(outputs[0], outputs[1], frames, time.playing, static_cast<int64_t>(time.frame),
                        getSampleRate());
    }

private:
    // Plays a song read from a state or a file; an invalid one is reported
    // and the song before plays on.
    bool use(const zef_plugin::SongState& state, const char* from) {
        // Starts as the reading error. When the state is good, load() is tried and fills this in
        // if the module does not open, so one message below serves both failures.
        std::string error = state.error;
        if (state.ok() && player_.load(state.module, error)) {
            // Taken after load(), which may wait up to a second; getState() is not held up
            // meanwhile and goes on returning the previous song.
            std::lock_guard<std::mutex> lock(state_mutex_);
            source_ = state.source;
            return true;
        }
        d_stderr("zef: %s: %s", from, error.c_str());
        return false;
    }

    static void report_rate(double rate) {
        // An exact comparison works because 44100.0 has no rounding error; 48000 is reported,
        // 44100 stays quiet.
        if (rate != zef_plugin::SONG_RATE) {
            d_stderr("%s", zef_plugin::SongPlayer::rate_message(rate).c_str());
        }
    }

    zef_plugin::SongPlayer player_;
    // Sets only element 0 to 1.0f and the rest to zero, which matches the defaults in
    // initParameter() as long as PARAMETER_VOLUME is index 0.
    float values_[zef_plugin::PARAMETER_COUNT] = {1.0f};
    mutable std::mutex state_mutex_;  // the states, set and read off the audio thread
    std::string source_;
    std::string file_;

    DISTRHO_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(ZefPlugin)
};

Plugin* createPlugin() { return new ZefPlugin(); }

END_NAMESPACE_DISTRHO
