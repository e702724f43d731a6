// Standard MIDI File reading and writing.
#include "midi/midi_file.h"

#include <algorithm>
#include <cstdio>

#include "format/byte_reader.h"

namespace zef::midi {

namespace {

// Converts between the bytes of a Standard MIDI File and a MidiFile whose events carry absolute
// ticks. Reading goes through the header, then chunk by chunk; read_track decodes a chunk through
// a reader of its own, and the base offset passed along turns its positions into file positions
// for errors. The first failure fills a MidiError and travels up as false. Writing builds a
// track's body in a separate buffer, because the chunk states its length before its content. Both
// directions turn absolute ticks to deltas or back and keep a running status that meta and system
// exclusive events reset.
constexpr uint8_t HEADER_MAGIC[4] = {'M', 'T', 'h', 'd'};
constexpr uint8_t TRACK_MAGIC[4] = {'M', 'T', 'r', 'k'};
constexpr size_t HEADER_LENGTH = 6;  // format, track count, division
constexpr size_t CHUNK_HEADER = 8;   // four letters, a 32-bit length

std::string hex(size_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%zX", value);
    return text;
}

// Returns false so that a caller can record the error and leave in one return statement.
bool fail(MidiError& error, size_t offset, std::string message) {
    error = {offset, std::move(message)};
    return false;
}

// Big-endian values, assembled from bytes; callers check can_read first.
uint32_t read_be(ByteReader& in, int bytes) {
    uint32_t value = 0;
    for (int k = 0; k < bytes; ++k) value = (value << 8) | in.u8();
    return value;
}

// The byte count left is that of the given reader: inside a track it is the rest of the chunk, not
// of the file. Base is 0 for the reader that spans the whole file.
bool cut_short(MidiError& error, const ByteReader& in, size_t base, const std::string& what, size_t need) {
    return fail(error, base + in.offset(),
                what + " cut short (needs " + std::to_string(need) + " bytes, " + std::to_string(in.remaining()) +
                    " left)");
}

// A variable-length quantity: at most four bytes of seven bits.
bool read_varlen(ByteReader& in, size_t base, uint32_t& value, MidiError& error, const char* what) {
    value = 0;
    // The high bit of a byte says that another follows. The bytes 83 60 give 3 * 128 + 96 = 480;
    // four bytes hold 28 bits, at most 0x0FFFFFFF.
    for (int k = 0; k < 4; ++k) {
        if (!in.can_read(1)) return cut_short(error, in, base, what, 1);
        const uint8_t byte = in.u8();
        value = (value << 7) | (byte & 0x7F);
        if ((byte & 0x80) == 0) return true;
    }
    // Four bytes have been consumed here, so stepping back four points at the start of the
    // quantity.
    return fail(error, base + in.offset() - 4, std::string(what) + " longer than four bytes");
}

// Valid for channel statuses 0x80 to 0xEF: program change and channel pressure carry one data
// byte, the rest two. The reader and the writer share it, so they agree on event lengths.
int data_bytes(uint8_t status) {
    const uint8_t high = status & 0xF0;
    return high == 0xC0 || high == 0xD0 ? 1 : 2;
}

// Appends the chunk's events to the track, with delta times summed to absolute ticks. A chunk that
// runs out between events without an end of track is accepted. On failure the track may hold the
// events read so far.
bool read_track(std::span<const uint8_t> chunk, size_t base, int number, Track& track, MidiError& error) {
    ByteReader in(chunk);
    uint64_t tick = 0;
    uint8_t running = 0;
    const std::string name = "track " + std::to_string(number);
    while (in.remaining() > 0) {
        uint32_t delta = 0;
        if (!read_varlen(in, base, delta, error, (name + " event time").c_str())) return false;
        tick += delta;
        if (!in.can_read(1)) return cut_short(error, in, base, name + " event", 1);
        // Taken before the status byte is consumed, so that an error names the first byte of the
        // event.
        const size_t at = base + in.offset();
        // Only looked at, not consumed: under running status this byte is already the first data
        // byte and must still be there for the reads below.
        uint8_t status = chunk[in.offset()];
        if (status & 0x80) {
            in.u8();
        } else if (running == 0) {
            return fail(error, at, name + ": data byte " + hex(status) + " without a status byte");
        } else {
            status = running;
        }
        Event event;
        event.tick = tick;
        if (status < 0xF0) {
            running = status;
            const int count = data_bytes(status);
            if (!in.can_read(count)) return cut_short(error, in, base, name + " event", count);
            const uint8_t a = in.u8();
            const uint8_t b = count == 2 ? in.u8() : 0;
            // Or-ing the two bytes tests both high bits at once. A set bit would mean a status
            // byte where data belongs.
            if ((a | b) & 0x80) return fail(error, at, name + ": data byte above 127 in a channel event");
            event.channel = status & 0x0F;
            event.a = a;
            event.b = b;
            switch (status & 0xF0) {
                case 0x80: event.kind = EventKind::NOTE_OFF; break;
                case 0x90: event.kind = b == 0 ? EventKind::NOTE_OFF : EventKind::NOTE_ON; break;
                case 0xA0: event.kind = EventKind::KEY_PRESSURE; break;
                case 0xB0: event.kind = EventKind::CONTROLLER; break;
                case 0xC0: event.kind = EventKind::PROGRAM; break;
                case 0xD0: event.kind = EventKind::CHANNEL_PRESSURE; break;
                default: event.kind = EventKind::PITCH_BEND; break;
            }
        } else if (status == 0xFF || status == 0xF0 || status == 0xF7) {
            running = 0;  // meta and system exclusive events cancel running status
            // A meta event has a type byte ahead of its length; a system exclusive event goes
            // straight to the length.
            if (status == 0xFF) {
                if (!in.can_read(1)) return cut_short(error, in, base, name + " meta event", 1);
                event.a = in.u8();
            }
            uint32_t length = 0;
            if (!read_varlen(in, base, length, error, (name + " event length").c_str())) return false;
            // The length comes from the file and can reach 28 bits, so it is checked against the
            // chunk before the data is copied.
            if (!in.can_read(length)) return cut_short(error, in, base, name + " event data", length);
            event.kind = status == 0xFF ? EventKind::META : EventKind::SYSEX;
            event.data.assign(reinterpret_cast<const char*>(in.here()), length);
            in.skip(length);
            if (event.kind == EventKind::META && event.a == META_END_OF_TRACK) {
                // The end event is kept for its tick, which tells how long the track lasts after
                // its last note.
                track.events.push_back(std::move(event));
                return true;  // anything after the end of the track is not part of it
            }
        } else {
            return fail(error, at, name + ": status byte " + hex(status) + " does not belong in a file");
        }
        track.events.push_back(std::move(event));
    }
    return true;
}

// Highest byte first, keeping the low `bytes` bytes of the value: 480 in two bytes is 01 E0.
void put_be(std::vector<uint8_t>& out, uint32_t value, int bytes) {
    for (int k = bytes - 1; k >= 0; --k) out.push_back(static_cast<uint8_t>(value >> (8 * k)));
}

void put_varlen(std::vector<uint8_t>& out, uint32_t value) {
    uint8_t groups[5];
    int count = 0;
    // Collects groups of seven bits from the low end, then writes them in reverse with the high
    // bit on all but the last. 480 gives the groups 60 and 03, written 83 60. Zero still produces
    // one byte. The value has to fit 28 bits, since the loop stops at four groups.
    do {
        groups[count++] = value & 0x7F;
        value >>= 7;
    } while (value != 0 && count < 4);
    while (count-- > 0) out.push_back(static_cast<uint8_t>(groups[count] | (count > 0 ? 0x80 : 0)));
}

// Indexed by the order of EventKind, so its first seven kinds must stay in step with this table.
// META and SYSEX have no entry and must be handled before the call.
uint8_t status_of(const Event& event) {
    static constexpr uint8_t HIGH[] = {0x80, 0x90, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0};
    return static_cast<uint8_t>(HIGH[static_cast<int>(event.kind)] | (event.channel & 0x0F));
}

}  // namespace

std::string describe(const MidiError& error) { return error.message + " at offset " + hex(error.offset); }

// The result is reset first. After a failure it may hold the tracks that were complete by then, so
// it counts only when true is returned.
bool read_midi_file(std::span<const uint8_t> bytes, MidiFile& file, MidiError& error) {
    file = MidiFile{};
    ByteReader in(bytes);
    if (!in.can_read(4) || !std::equal(HEADER_MAGIC, HEADER_MAGIC + 4, in.here())) {
        return fail(error, 0, "not a MIDI file (no 'MThd' header)");
    }
    in.skip(4);
    if (!in.can_read(4)) return cut_short(error, in, 0, "header", 4);
    const uint32_t header_length = read_be(in, 4);
    if (header_length < HEADER_LENGTH) {
        return fail(error, 4, "header of " + std::to_string(header_length) + " bytes (needs 6)");
    }
    if (!in.can_read(header_length)) return cut_short(error, in, 0, "header", header_length);
    // Fixed before the fields are read, so that the skip below passes over whatever a longer
    // header adds: a length of 8 leaves 2 bytes to skip.
    const size_t header_end = in.offset() + header_length;
    const uint32_t format = read_be(in, 2);
    const uint32_t track_count = read_be(in, 2);
    const uint32_t division = read_be(in, 2);
    in.skip(header_end - in.offset());  // later versions may lengthen the header
    // The offsets in these messages are the fields' places: four letters and a four-byte length
    // put the type at 8, the track count at 10 and the division at 12.
    if (format == 2) return fail(error, 8, "MIDI type 2 (independent sequences) is not supported; use type 0 or 1");
    if (format > 2) return fail(error, 8, "unknown MIDI file type " + std::to_string(format));
    if (division & 0x8000) {
        return fail(error, 12, "SMPTE time division is not supported; save the file with ticks per beat");
    }
    // Ticks per beat is a divisor in the conversions to rows and seconds.
    if (division == 0) return fail(error, 12, "time division of 0 ticks per beat");
    if (format == 0 && track_count != 1) {
        return fail(error, 10, "MIDI type 0 with " + std::to_string(track_count) + " tracks (needs exactly 1)");
    }
    file.format = static_cast<int>(format);
    file.ticks_per_beat = static_cast<int>(division);
    // Counts finished tracks, not chunks, so a skipped chunk does not use up a track. A pass
    // consumes at least the eight header bytes or fails, which ends the loop on a short file.
    while (file.tracks.size() < track_count) {
        const std::string chunk_name = "track " + std::to_string(file.tracks.size() + 1);
        if (!in.can_read(CHUNK_HEADER)) return cut_short(error, in, 0, chunk_name + " chunk header", CHUNK_HEADER);
        const bool is_track = std::equal(TRACK_MAGIC, TRACK_MAGIC + 4, in.here());
        in.skip(4);
        const uint32_t length = read_be(in, 4);
        if (!in.can_read(length)) return cut_short(error, in, 0, chunk_name + " chunk", length);
        if (!is_track) {  // chunks of unknown kinds are skipped, as the standard asks
            in.skip(length);
            continue;
        }
        Track track;
        // The track's reader leaves this one where it was, hence the skip over the whole chunk
        // afterwards, including bytes behind an end of track.
        if (!read_track(std::span(in.here(), length), in.offset(), static_cast<int>(file.tracks.size() + 1), track,
                        error)) {
            return false;
        }
        in.skip(length);
        file.tracks.push_back(std::move(track));
    }
    return true;
}

std::vector<uint8_t> write_midi_file(const MidiFile& file) {
    std::vector<uint8_t> out(HEADER_MAGIC, HEADER_MAGIC + 4);
    put_be(out, HEADER_LENGTH, 4);
    put_be(out, static_cast<uint32_t>(file.format), 2);
    put_be(out, static_cast<uint32_t>(file.tracks.size()), 2);
    put_be(out, static_cast<uint32_t>(file.ticks_per_beat), 2);
    for (const Track& track : file.tracks) {
        // Pointers are sorted instead of events, which spares copying their data; they stay valid
        // because the file is not changed here.
        std::vector<const Event*> events;
        events.reserve(track.events.size());
        for (const Event& event : track.events) {
            // End events are taken out here and a single one is written after the rest, wherever
            // the track had them.
            if (!(event.kind == EventKind::META && event.a == META_END_OF_TRACK)) events.push_back(&event);
        }
        std::stable_sort(events.begin(), events.end(),
                         [](const Event* x, const Event* y) { return x->tick < y->tick; });
        // The later of the last event and the track's own end, so that silence after the last note
        // survives.
        uint64_t end = events.empty() ? 0 : events.back()->tick;
        for (const Event& event : track.events) {
            if (event.kind == EventKind::META && event.a == META_END_OF_TRACK) end = std::max(end, event.tick);
        }
        std::vector<uint8_t> body;
        uint64_t tick = 0;
        uint8_t running = 0;
        for (const Event* event : events) {
            // Held to the largest quantity four bytes can store.
            put_varlen(body, static_cast<uint32_t>(std::min<uint64_t>(event->tick - tick, 0x0FFFFFFF)));
            tick = event->tick;
            if (event->kind == EventKind::META || event->kind == EventKind::SYSEX) {
                running = 0;
                body.push_back(event->kind == EventKind::META ? 0xFF : 0xF0);
                if (event->kind == EventKind::META) body.push_back(event->a);
                put_varlen(body, static_cast<uint32_t>(event->data.size()));
                body.insert(body.end(), event->data.begin(), event->data.end());
                continue;
            }
            const uint8_t status = status_of(*event);
            // A status equal to the previous one is left out. Two note-ons on one channel share a
            // status byte, while a NOTE_OFF between them has a status of its own and breaks the
            // run.
            if (status != running) body.push_back(status);
            running = status;
            // The mask keeps the high bit clear, without which a reader would take the byte for a
            // status.
            body.push_back(event->a & 0x7F);
            if (data_bytes(status) == 2) body.push_back(event->b & 0x7F);
        }
        put_varlen(body, static_cast<uint32_t>(std::min<uint64_t>(end - tick, 0x0FFFFFFF)));
        body.insert(body.end(), {0xFF, META_END_OF_TRACK, 0x00});
        out.insert(out.end(), TRACK_MAGIC, TRACK_MAGIC + 4);
        put_be(out, static_cast<uint32_t>(body.size()), 4);
        out.insert(out.end(), body.begin(), body.end());
    }
    return out;
}

Event tempo_event(uint64_t tick, uint32_t microseconds_per_beat) {
    Event event;
    event.tick = tick;
    event.kind = EventKind::META;
    event.a = META_TEMPO;
    // Three bytes, highest first: 500000 becomes 07 A1 20. Bits above the 24th are not stored.
    for (int k = 2; k >= 0; --k) event.data.push_back(static_cast<char>((microseconds_per_beat >> (8 * k)) & 0xFF));
    return event;
}

Event name_event(uint64_t tick, const std::string& name) {
    Event event;
    event.tick = tick;
    event.kind = EventKind::META;
    event.a = META_TRACK_NAME;
    event.data = name;
    return event;
}

Event channel_event(uint64_t tick, EventKind kind, uint8_t channel, uint8_t a, uint8_t b) {
    Event event;
    event.tick = tick;
    event.kind = kind;
    event.channel = channel;
    event.a = a;
    event.b = b;
    return event;
}

}  // namespace zef::midi
