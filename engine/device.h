// The interface every channel device shares, and its row-major pattern storage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "dsp/state_fields.h"

namespace zef {

struct DspTables;
class NoiseSource;
class NoiseUser;
class SplitRender;

// A row byte that leaves its parameter as it was. Note columns of the mono
// and poly synthesizers use 0 for that instead.
inline constexpr uint8_t NO_CHANGE = 255;

// Full-scale reference that the mixer passes to every render.
inline constexpr float LEVEL = 1.0f;

// What a device constructor may need beyond its pattern: the shared
// read-only tables and the song's one noise cursor.
struct DeviceContext {
    const DspTables* tables = nullptr;
    NoiseSource* noise = nullptr;
};

// Pattern rows stored row-major, `row_stride` bytes apart. The module keeps
// every column together; devices want every row together, so the copy is
// done once at construction.
class PatternRows {
public:
    PatternRows() = default;
    // `column_major` holds row_count * row_width bytes: column j of row k at
    // j * row_count + k.
    PatternRows(int row_count, int row_width, int row_stride, const uint8_t* column_major);

    const uint8_t* row(int k) const { return bytes_.data() + static_cast<size_t>(k) * row_stride_; }
    int row_count() const { return row_count_; }
    int row_width() const { return row_width_; }
    int row_stride() const { return row_stride_; }

private:
    std::vector<uint8_t> bytes_;
    int row_count_ = 0;
    int row_width_ = 0;
    int row_stride_ = 0;
};

// Copies each byte of `row` that is not NO_CHANGE into `params`.
inline void apply_row(uint8_t* params, const uint8_t* row, int count) {
    for (int j = 0; j < count; ++j) {
        if (row[j] != NO_CHANGE) params[j] = row[j];
    }
}

// What reads a device's state, field by field in the order its list gives
// (dsp/state_fields.h): `size` bytes of one number or of a run of numbers
// of one type.
class StateReader {
public:
    virtual void read(const void* bytes, size_t size) = 0;

protected:
    ~StateReader() = default;
};

class Device {
public:
    Device(Device&&) = delete;
    Device& operator=(Device&&) = delete;
    virtual ~Device() = default;

    // Applies the next pattern row, once per song row, before the row renders.
    virtual void tick() = 0;
    // Fills or processes `frames` interleaved stereo frames of `buffer` in
    // place. Non-zero when the buffer holds output to be sent on.
    virtual int render(float* buffer, int frames, float level) = 0;

    // A copy of everything that tick and render read and move on (the row
    // cursor, parameters, voices, filters, delay lines), without the pattern:
    // a snapshot to go back to. Only restore_state reads it.
    virtual std::unique_ptr<Device> save_state() const = 0;
    // Puts the state saved from a device of the same kind back. The pattern
    // and what the device shares with its song (tables, the noise cursor)
    // stay this device's own, so a state saved from one song can go on in
    // another whose rows differ only from the saved row on.
    virtual void restore_state(const Device& saved) = 0;
    // Memory that a saved state holds, in bytes.
    virtual size_t state_bytes() const = 0;
    // Gives `reader` every field of the device's state (the row cursor
    // first), the fields that save_state copies and that later rows or
    // renders read. False, reading nothing, for a kind that lists none.
    virtual bool read_state(StateReader& reader) const = 0;
    // Where the kind's lists of state and its members disagree, found in
    // this device (find_state_list_gap); no gap for a kind without lists.
    virtual StateListGap state_list_gap() const = 0;
    // The capabilities that the device offers (engine/capabilities.h), or
    // null for none.
    virtual NoiseUser* noise_user() { return nullptr; }

    // Notes played live, outside the pattern: the columns a note can take
    // (0 for a device that plays none), and a note byte (1 to 252; 255
    // releases what the column plays) or, for a drum, a hit at `level`
    // (1 to 255) put on `column`, heard from the next render on. The pattern
    // and its cursor stay as they are.
    virtual int live_columns() const { return 0; }
    virtual void play_live(int /*column*/, int /*note*/, int /*level*/) {}
    virtual SplitRender* split_render() { return nullptr; }

    int row_cursor() const { return row_cursor_; }
    int row_count() const { return rows_.row_count(); }
    const PatternRows& rows() const { return rows_; }

protected:
    Device(int row_count, int row_width, int row_stride, const uint8_t* pattern)
        : rows_(row_count, row_width, row_stride, pattern) {}
    // Copies carry the row cursor only: the pattern stays with the device
    // that plays it (see save_state).
    Device(const Device& other) : row_cursor_(other.row_cursor_) {}
    Device& operator=(const Device& other) {
        row_cursor_ = other.row_cursor_;
        return *this;
    }

    // The row to apply now, advancing the cursor; nullptr once the rows are
    // used up (the device then keeps its last values).
    const uint8_t* next_row() {
        if (row_cursor_ >= rows_.row_count()) return nullptr;
        return rows_.row(row_cursor_++);
    }

private:
    template <class Derived>
    friend class DeviceWithState;  // reads the row cursor with the state

    PatternRows rows_;
    int32_t row_cursor_ = 0;
};

// save_state and restore_state for a device whose copy constructor and copy
// assignment copy its state: `class Clipper final : public
// DeviceWithState<Clipper>`. A device that points at something of its own or
// of its song keeps those pointers through `rebind` (called on the copy and
// on the restored device with the pointers it had). The device lists its
// state in `state_fields()` (dsp/state_fields.h), its bases first; the
// reader of its state and the size of a saved one follow that list.
template <class Derived>
class DeviceWithState : public Device {
public:
    std::unique_ptr<Device> save_state() const override {
        const Derived& self = static_cast<const Derived&>(*this);
        std::unique_ptr<Derived> copy(new Derived(self));
        copy->rebind(self.bindings());
        return copy;
    }
    void restore_state(const Device& saved) override {
        Derived& self = static_cast<Derived&>(*this);
        const auto kept = self.bindings();
        self = static_cast<const Derived&>(saved);
        self.rebind(kept);
    }
    size_t state_bytes() const override {
        if constexpr (StateRecord<Derived>) {
            return sizeof(Derived) + owned_state_bytes(static_cast<const Derived&>(*this));
        } else {
            return sizeof(Derived);
        }
    }
    bool read_state(StateReader& reader) const override {
        if constexpr (StateRecord<Derived>) {
            auto read = [&reader]<class T>(const T* values, size_t count) { reader.read(values, count * sizeof(T)); };
            read(&this->row_cursor_, 1);
            read_state_fields(static_cast<const Derived&>(*this), read);
            return true;
        } else {
            return false;
        }
    }
    StateListGap state_list_gap() const override {
        if constexpr (StateRecord<Derived>) {
            return find_state_list_gap(static_cast<const Derived&>(*this));
        } else {
            return {};
        }
    }

protected:
    using Device::Device;
    DeviceWithState(const DeviceWithState&) = default;
    DeviceWithState& operator=(const DeviceWithState&) = default;

    // No pointers to keep, by default.
    struct NoBindings {};
    NoBindings bindings() const { return {}; }
    void rebind(NoBindings) {}
};

}  // namespace zef
