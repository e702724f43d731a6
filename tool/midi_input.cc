// MIDI input through the ALSA sequencer.
#include "tool/midi_input.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#ifdef ZEF_HAVE_ALSA
#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <thread>
#endif

namespace zef::tool {

// Passes notes and the sustain pedal from the ALSA sequencer to a handler, and reads the text of
// --midi-map into a table. open_midi_input makes the client and its port, connects the source if
// one is named, and gives them to an AlsaMidiInput, whose thread calls the handler until the
// destructor wakes it through an eventfd. Sustain serves the handler: with the pedal down,
// release() marks the key as held and returns false, and pedal() hands the held keys over later.
// It has no lock, so its calls belong on one thread.
bool Sustain::release(int channel, int key) {
    if (!down_[channel]) return true;
    held_[channel][key] = true;
    return false;
}

bool parse_midi_map(const std::string& text, const std::vector<std::string>& names, int channels, int map[16],
                    std::string& error) {
    size_t start = 0;
    // `start` may equal the size, so an empty text or a trailing comma yields an empty item, which
    // is refused below.
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        const std::string item = text.substr(start, end - start);
        const size_t eq = item.find('=');
        char* stop = nullptr;
        const long midi = eq == std::string::npos ? 0 : std::strtol(item.c_str(), &stop, 10);
        // The number must end exactly at the equals sign: "1x=bass" stops at the x and is refused.
        // "=bass" reads as 0 and fails the range.
        if (eq == std::string::npos || stop != item.c_str() + eq || midi < 1 || midi > 16) {
            error = "--midi-map takes MIDI=CHANNEL,... with MIDI channels 1 to 16, not '" + item + "'";
            return false;
        }
        const std::string target = item.substr(eq + 1);
        int channel = -1;
        // Names go first: digits are read as a number only when no channel has that name. The
        // position in `names` is the channel's number, so names[0] belongs to channel 0.
        const auto named = std::find(names.begin(), names.end(), target);
        if (!target.empty() && named != names.end()) {
            channel = static_cast<int>(named - names.begin());
        } else if (!target.empty() && target.find_first_not_of("0123456789") == std::string::npos &&
                   target.size() < 6) {
            // At most five digits get here, 99999 at the highest, so the conversion cannot
            // overflow.
            channel = std::atoi(target.c_str());
        }
        // `channels` counts channel 0 too, which cannot be a target: with 4 channels, 1 to 3 are
        // accepted.
        if (channel < 1 || channel >= channels) {
            error = "--midi-map: no channel '" + target + "' in the song";
            return false;
        }
        // The table counts MIDI channels from 0: "10=3" sets map[9] to 3. A later item for the
        // same MIDI channel replaces an earlier one, and items before a bad one stay set when the
        // call fails.
        map[midi - 1] = channel;
        start = end + 1;
    }
    return true;
}

#ifdef ZEF_HAVE_ALSA

namespace {

class AlsaMidiInput final : public MidiInput {
public:
    AlsaMidiInput(snd_seq_t* seq, int port, std::function<void(const MidiMessage&)> handler)
        : seq_(seq), port_(port), handler_(std::move(handler)), stop_fd_(eventfd(0, EFD_CLOEXEC)) {
        // Started in the body, once the members that run() uses have been set.
        thread_ = std::thread([this] { run(); });
    }
    ~AlsaMidiInput() override {
        // The order matters: wake the thread, join it, and only then close what it polls and
        // reads.
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(stop_fd_, &one, sizeof one);
        if (thread_.joinable()) thread_.join();
        close(stop_fd_);
        snd_seq_close(seq_);
    }
    std::string port() const override {
        return std::to_string(snd_seq_client_id(seq_)) + ":" + std::to_string(port_);
    }

private:
    void run() {
        const int count = snd_seq_poll_descriptors_count(seq_, POLLIN);
        // One entry more than ALSA needs, for the descriptor that ends the thread.
        std::vector<pollfd> fds(static_cast<size_t>(count) + 1);
        snd_seq_poll_descriptors(seq_, fds.data(), static_cast<unsigned>(count), POLLIN);
        fds[static_cast<size_t>(count)] = {stop_fd_, POLLIN, 0};
        for (;;) {
            if (poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds.back().revents & POLLIN) return;
            snd_seq_event_t* event = nullptr;
            while (snd_seq_event_input(seq_, &event) >= 0 && event != nullptr) {
                MidiMessage m;
                switch (event->type) {
                    case SND_SEQ_EVENT_NOTEON:
                        // In MIDI a note-on with velocity 0 is a release.
                        m = {event->data.note.velocity > 0 ? MidiMessage::NOTE_ON : MidiMessage::NOTE_OFF,
                             event->data.note.channel & 15, event->data.note.note & 127, event->data.note.velocity};
                        handler_(m);
                        break;
                    case SND_SEQ_EVENT_NOTEOFF:
                        m = {MidiMessage::NOTE_OFF, event->data.note.channel & 15, event->data.note.note & 127, 0};
                        handler_(m);
                        break;
                    case SND_SEQ_EVENT_CONTROLLER:
                        // Controller 64 is the sustain pedal; other controllers are dropped.
                        if (event->data.control.param == 64) {
                            m = {MidiMessage::SUSTAIN, event->data.control.channel & 15, 0,
                                 static_cast<int>(event->data.control.value)};
                            handler_(m);
                        }
                        break;
                    default: break;
                }
                // With 0, only the events already in ALSA's buffer are counted. Any still in the
                // kernel make the next poll return at once.
                if (snd_seq_event_input_pending(seq_, 0) <= 0) break;
            }
        }
    }

    snd_seq_t* seq_;
    int port_;
    std::function<void(const MidiMessage&)> handler_;
    int stop_fd_;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<MidiInput> open_midi_input(const std::string& source, std::function<void(const MidiMessage&)> handler,
                                           std::string& error) {
    snd_seq_t* seq = nullptr;
    // Non-blocking, so that reading with no event left returns an error and ends the inner loop. A
    // read that waited could not be woken by the stop descriptor.
    if (int e = snd_seq_open(&seq, "default", SND_SEQ_OPEN_INPUT, SND_SEQ_NONBLOCK); e < 0) {
        error = std::string("no ALSA sequencer (") + snd_strerror(e) + ")";
        return nullptr;
    }
    snd_seq_set_client_name(seq, "zef");
    const int port = snd_seq_create_simple_port(seq, "notes", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                                                SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    if (port < 0) {
        error = std::string("cannot make a sequencer port (") + snd_strerror(port) + ")";
        snd_seq_close(seq);
        return nullptr;
    }
    if (!source.empty()) {
        snd_seq_addr_t addr;
        if (snd_seq_parse_address(seq, &addr, source.c_str()) < 0) {
            error = "no MIDI port '" + source + "'";
            snd_seq_close(seq);
            return nullptr;
        }
        if (int e = snd_seq_connect_from(seq, port, addr.client, addr.port); e < 0) {
            error = "cannot connect MIDI port '" + source + "' (" + snd_strerror(e) + ")";
            snd_seq_close(seq);
            return nullptr;
        }
    }
    try {
        return std::make_unique<AlsaMidiInput>(seq, port, std::move(handler));
    } catch (const std::exception& e) {
        // When the constructor throws, the destructor does not run, so the sequencer has to be
        // closed here.
        error = std::string("cannot start MIDI input: ") + e.what();
        snd_seq_close(seq);
        return nullptr;
    }
}

#else

std::unique_ptr<MidiInput> open_midi_input(const std::string&, std::function<void(const MidiMessage&)>,
                                           std::string& error) {
    error = "this zef was built without ALSA (Debian: libasound2-dev)";
    return nullptr;
}

#endif

}  // namespace zef::tool
