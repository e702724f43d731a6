#!/usr/bin/python3
"""Mastering figures of a render of the song and of its stems.

    build/zef render build/song.zef -o /tmp/song.wav --stems /tmp/stems
    /usr/bin/python3 docs/analyse_song.py /tmp/song.wav --stems /tmp/stems --plots docs

Prints, for the WAV: integrated loudness, true peak, loudness range, samples
at full scale (ffmpeg's ebur128 filter); the whole song's average spectrum in
1/3-octave bands against the genre curve; loudness and band levels
per section; and, from the stems: the master compressor's gain reduction, holes
in the synthesizers (a drop of more than 10 dB within 1 ms that comes back),
kick and bass overlap per beat, aliasing on the highest notes of lead and arp,
and the automation rows per section (from `zef decompile` of the module).
Then the width (L/R correlation overall and below 120 Hz, and the deepest
notch of each channel's mono sum), the kick against the bass (each soloed in
the mix with `zef render --solo`: their loudness, the kick's share of their
20-60 Hz energy, and how soon the kick's pitch settles), the bars that have a
near-copy elsewhere, and the tonal channels whose notes in the loudest 16 bars
are heard nowhere else.
With --plots DIR it writes DIR/song-frequencies.png (the spectrogram, by sox),
DIR/song-band-levels.png (average spectrum against the curve) and
DIR/song-loudness.png (loudness per bar).

Needs numpy, scipy, matplotlib and ffmpeg (and sox for the spectrogram). On
Debian: apt-get install -y python3-numpy python3-scipy python3-matplotlib
ffmpeg sox; the script runs that itself when a module is missing and it runs
as root (PyPI is not needed).
"""
import argparse
import os
import re
import shutil
import subprocess
import sys


def ensure_packages():
    missing = []
    for module, package in (("numpy", "python3-numpy"), ("scipy", "python3-scipy"),
                            ("matplotlib", "python3-matplotlib")):
        try:
            __import__(module)
        except ImportError:
            missing.append(package)
    for tool, package in (("ffmpeg", "ffmpeg"), ("sox", "sox")):
        if shutil.which(tool) is None:
            missing.append(package)
    if not missing:
        return
    command = ["apt-get", "install", "-y"] + missing
    if os.geteuid() != 0:
        sys.exit("missing: %s; install them with: sudo %s" % (" ".join(missing), " ".join(command)))
    print("installing %s" % " ".join(missing), file=sys.stderr)
    subprocess.run(["apt-get", "update"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    os.execv(sys.executable, [sys.executable] + sys.argv)


ensure_packages()

import numpy as np  # noqa: E402
from scipy import signal  # noqa: E402
from scipy.io import wavfile  # noqa: E402

RATE = 44100
# The genre curve: 1/3-octave band level relative to the 1 kHz band.
CURVE = [(40, 8), (63, 9), (100, 7), (160, 5.5), (250, 4), (500, 2), (1000, 0), (2000, -1.5),
         (4000, -4), (8000, -7.5), (12500, -11), (16000, -15)]
BANDS = [25, 31.5, 40, 50, 63, 80, 100, 125, 160, 200, 250, 315, 400, 500, 630, 800, 1000, 1250, 1600,
         2000, 2500, 3150, 4000, 5000, 6300, 8000, 10000, 12500, 16000, 20000]
# "Glass Meridian": sections in bars (1-based, inclusive).
SECTIONS = "intro:1-16,mainA:17-32,mainB:33-48,breakdown:49-64,buildup:65-72,climax:73-96,outro:97-110"
TRIGGERS = {"tone_trigger", "blend_trigger", "noise_trigger"}


def db(x, floor=1e-20):
    return 10 * np.log10(np.maximum(x, floor))


def read_wav(path):
    rate, data = wavfile.read(path)
    if rate != RATE:
        sys.exit("%s: %d Hz, expected %d" % (path, rate, RATE))
    if data.dtype == np.int16:
        full = int(np.count_nonzero((data == 32767) | (data == -32768)))
        data = data.astype(np.float64) / 32768.0
    else:
        full = None
        data = data.astype(np.float64)
    if data.ndim == 1:
        data = data[:, None]
    return data, full


def parse_song(path):
    """Channel names in index order, routes, and the row-0 values of each track."""
    channels, routes, first_values = [], [], {}
    header = {"bpm": 126, "rows_per_beat": 4}
    track = None
    for line in open(path, encoding="utf-8"):
        line = line.split("#", 1)[0] if not re.search(r"[A-G]#", line) else re.sub(r"\s#\s.*", "", line)
        words = line.split()
        if not words:
            continue
        if words[0] in ("bpm", "rows_per_beat") and len(words) > 1:
            header[words[0]] = int(words[1])
        elif words[0] == "channel":
            channels.append((words[1], words[2]))
        elif words[0] == "route":
            m = re.match(r"\s*route\s+(\w+)\s*->\s*(\w+)\s*(\d*)", line)
            routes.append((m.group(1), m.group(2), int(m.group(3) or 255)))
        elif words[0] == "track":
            track = words[1]
            first_values.setdefault(track, {})
        elif words[0] == "end":
            track = None
        elif track and re.match(r"0:", words[0]):
            for w in " ".join(words)[2:].split():
                if "=" in w:
                    k, v = w.split("=", 1)
                    first_values[track][k] = v
    return header, channels, routes, first_values


def row_frames(header):
    return 2646000 // (header["bpm"] * header["rows_per_beat"])


def parse_sections(text, bar_frames):
    out = []
    for item in text.split(","):
        name, span = item.split(":")
        a, b = span.split("-")
        out.append((name, (int(a) - 1) * bar_frames, int(b) * bar_frames))
    return out


# --- loudness ------------------------------------------------------------

def ebur128(path):
    """Integrated loudness, LRA, true peak and the 100 ms log of M and S."""
    run = subprocess.run(["ffmpeg", "-nostats", "-hide_banner", "-i", path, "-filter_complex",
                          "ebur128=peak=true:framelog=info", "-f", "null", "-"],
                         capture_output=True, text=True)
    log = run.stderr
    times, mom, short = [], [], []
    for m in re.finditer(r"t:\s*([\d.]+)\s+TARGET:.*?M:\s*(-?[\d.inf]+)\s+S:\s*(-?[\d.inf]+)", log):
        times.append(float(m.group(1)))
        mom.append(float(m.group(2)))
        short.append(float(m.group(3)))
    summary = log[log.rfind("Summary:"):]
    integrated = float(re.search(r"I:\s*(-?[\d.]+) LUFS", summary).group(1))
    lra = float(re.search(r"LRA:\s*(-?[\d.]+) LU", summary).group(1))
    peak = float(re.search(r"Peak:\s*(-?[\d.inf]+) dBFS", summary).group(1))
    return integrated, lra, peak, np.array(times), np.array(mom), np.array(short)


def energy_mean(lufs):
    lufs = lufs[np.isfinite(lufs) & (lufs > -70)]
    if lufs.size == 0:
        return float("-inf")
    return float(10 * np.log10(np.mean(10 ** (lufs / 10))))


# --- spectrum ------------------------------------------------------------

def average_spectrum(x):
    f, p = signal.welch(x, RATE, window="hann", nperseg=16384, axis=0)
    return f, p.mean(axis=1) if p.ndim > 1 else p


def third_octaves(f, p):
    levels = []
    for fc in BANDS:
        lo, hi = fc / 2 ** (1 / 6), fc * 2 ** (1 / 6)
        levels.append(p[(f >= lo) & (f < hi)].sum())
    levels = db(np.array(levels))
    return levels - levels[BANDS.index(1000)]


def curve_at(fc):
    xs = np.log([c[0] for c in CURVE])
    return float(np.interp(np.log(fc), xs, [c[1] for c in CURVE]))


def band_rms(x, lo, hi):
    sos = signal.butter(4, [lo, hi], btype="bandpass", fs=RATE, output="sos")
    y = signal.sosfilt(sos, x.mean(axis=1))
    return 10 * np.log10(np.mean(y ** 2) + 1e-20)


# --- stems ---------------------------------------------------------------

STEM_NAMES = {}


def stem_path(stems, index, device):
    """NN-NAME.wav (the channel's name in the song), or NN-DEVICE.wav for a module without names."""
    named = os.path.join(stems, "%02d-%s.wav" % (index, STEM_NAMES.get(index, device)))
    return named if os.path.exists(named) else os.path.join(stems, "%02d-%s.wav" % (index, device))


def envelope_db(x, window, hop):
    """RMS level in dB over `window` frames every `hop` frames (mono)."""
    m = x.mean(axis=1) if x.ndim > 1 else x
    power = np.concatenate([[0.0], np.cumsum(m * m)])
    starts = np.arange(0, len(m) - window, hop)
    return db((power[starts + window] - power[starts]) / window)


def holes(x):
    """Drops of more than 10 dB within 1 ms that come back within 30 ms.

    The level is a peak envelope that holds for a little more than the period
    of the stem's lowest strong partial (at least 2 ms), so that the
    waveform's own zero crossings are not drops; a drop is from the level a
    millisecond earlier to the level now, counted where the level before was
    within 30 dB of the stem's peak and the level comes back within 30 ms (a
    restarted voice) rather than staying down (a note's end). The mono synth
    cross-fades its notes (it has no voice to restart): its long period hides
    nothing there.
    """
    m = np.abs(x).max(axis=1)
    f, p = signal.welch(x.mean(axis=1), RATE, nperseg=8192)
    lowest = f[np.argmax(p > p.max() * 10 ** -1.5)]
    block = 44  # 1 ms
    width = max(2, int(np.ceil(1.1 * RATE / max(lowest, 20.0) / block)))
    n = len(m) // block
    peaks = m[: n * block].reshape(n, block).max(axis=1)
    padded = np.concatenate([np.zeros(width - 1), peaks])
    hold = np.lib.stride_tricks.sliding_window_view(padded, width).max(axis=1)
    level = db(hold ** 2)
    top = level.max()
    found = []
    i = 1
    while i < n - 31:
        before = level[i - 1]
        if before > top - 30 and level[i] < before - 10:
            back = level[i + 1: i + 31].max()
            if back > before - 6:
                found.append((i * block, before - level[i]))
                i += 31
                continue
        i += 1
    return found


def overlap_per_beat(kick, bass, beat_frames, sections):
    hop = 44
    ek = envelope_db(kick, 441, hop)
    eb = envelope_db(bass, 882, hop)
    n = min(len(ek), len(eb))
    both = (ek[:n] > ek.max() - 20) & (eb[:n] > eb.max() - 20)
    out = {}
    beat_hops = beat_frames / hop
    for name, a, b in sections:
        first, last = int(a / hop), int(b / hop)
        counts = []
        for k in range(int((last - first) / beat_hops)):
            s = int(first + k * beat_hops)
            e = int(first + (k + 1) * beat_hops)
            kick_on = (ek[s:e] > ek.max() - 20).any()
            bass_on = (eb[s:e] > eb.max() - 20).any()
            if kick_on and bass_on:
                counts.append(both[s:e].sum() * hop / RATE * 1000)
        if counts:
            out[name] = (max(counts), float(np.mean(counts)), len(counts))
    return out


def spectrum_of(seg):
    w = signal.windows.blackmanharris(len(seg))
    power = np.abs(np.fft.rfft(seg * w, 65536)) ** 2
    return power, np.fft.rfftfreq(65536, 1 / RATE)


def fundamental(power, freqs):
    """The lowest subharmonic within 25 dB of the strongest peak (60 Hz-6 kHz)."""
    band = (freqs > 60) & (freqs < 6000)
    strongest = freqs[band][np.argmax(power[band])]
    # a filter's resonance, or two detuned oscillators that beat, can make a
    # higher harmonic the strongest
    for d in (4, 3, 2):
        near = (freqs > strongest / d * 0.97) & (freqs < strongest / d * 1.03)
        if near.any() and power[near].max() > power[band].max() * 10 ** -2.5:
            return strongest / d
    return strongest


def aliasing(x, rows, tolerance=0.015):
    """On the highest notes: the strongest harmonic over the strongest inharmonic partial, in dB.

    Every sounding row (within 30 dB of the stem's peak) gets a fundamental;
    rows in a row with the same fundamental are one note (up to four rows),
    and its spectrum is taken from 14 ms after its start to its end (4-term
    Blackman-Harris window). On the notes within a semitone of the highest,
    harmonics are the bins within 1.5 % (or the window's main lobe) of
    k * f0; the harmonics of the fundamentals of the three rows before
    (release tails) are left out as well; everything else from f0 / 2 to
    20 kHz is inharmonic.
    """
    m = x.mean(axis=1)
    overall = db(np.max(np.abs(m)) ** 2)
    step = rows[1][0] - rows[0][0]
    per_row = {}
    for start, stop in rows:
        seg = m[start + 600: stop - 100]
        if len(seg) < 2048 or db(np.max(np.abs(seg)) ** 2) < overall - 30:
            continue
        per_row[start] = fundamental(*spectrum_of(seg))
    if not per_row:
        return None
    notes = []
    for start in sorted(per_row):
        f0 = per_row[start]
        last = notes[-1] if notes else None
        if last and last[1] == start and abs(last[2] / f0 - 1) < 0.01 and (start - last[0]) < 4 * step:
            last[1] = start + step
        else:
            notes.append([start, start + step, f0])
    top = max(n[2] for n in notes)
    worst = None
    for start, stop, f0 in notes:
        if f0 < top / 2 ** (1 / 12):
            continue
        seg = m[start + 600: stop - 100]
        power, freqs = spectrum_of(seg)
        # the main lobe of the window is 4 bins of the segment wide on each side
        width = 4.5 * RATE / len(seg)

        def harmonics_of(base):
            k = np.round(freqs / base)
            return (k >= 1) & (np.abs(freqs - k * base) <= np.maximum(tolerance * k * base, width))

        harmonic = harmonics_of(f0)
        for back in (1, 2, 3):
            before = per_row.get(start - back * step)
            if before and abs(before / f0 - 1) > 0.01:
                harmonic |= harmonics_of(before)
        valid = (freqs > f0 / 2) & (freqs < 20000)
        h = db(power[harmonic & valid].max())
        inh = db(power[valid & ~harmonic].max())
        at = freqs[valid & ~harmonic][np.argmax(power[valid & ~harmonic])]
        if worst is None or h - inh < worst[0]:
            worst = (h - inh, start, f0, at)
    return worst


def automation(zef, module, sections, row_frames_):
    """Rows per section in which a parameter other than a note or a trigger changes."""
    out = subprocess.run([zef, "decompile", module, "-o", "-"], capture_output=True, text=True)
    text = out.stdout
    if out.returncode != 0 or not text:
        tmp = "/tmp/analyse_song_decompiled.zefs"
        subprocess.run([zef, "decompile", module, "-o", tmp], check=True, capture_output=True)
        text = open(tmp).read()
    per = {name: 0 for name, _, _ in sections}
    channels = {name: set() for name, _, _ in sections}
    track = None
    seen = set()
    for line in text.splitlines():
        words = line.split()
        if not words:
            continue
        if words[0] == "track":
            track = words[1]
            continue
        m = re.match(r"\s*(\d+):\s*(.*)", line)
        if not m or track is None or track.startswith("master"):
            continue
        row = int(m.group(1))
        if row == 0:
            continue
        names = [w.split("=")[0] for w in m.group(2).split() if "=" in w]
        names = [n for n in names if n not in TRIGGERS and not n.startswith("note")]
        if not names or (track, row) in seen:
            continue
        seen.add((track, row))
        frame = row * row_frames_
        for name, a, b in sections:
            if a <= frame < b:
                per[name] += 1
                channels[name].add(track)
    return per, channels


# --- the kick against the bass ---------------------------------------------

def lufs_of(x):
    """Integrated loudness of a stereo excerpt (BS.1770 K-weighting, 400 ms blocks, both gates)."""
    # the K-weighting's high shelf and high pass, designed for 44.1 kHz
    a_, w0 = 10 ** (3.999843853973347 / 40), 2 * np.pi * 1681.974450955533 / RATE
    alpha = np.sin(w0) / (2 * 0.7071752369554196)
    c, r = np.cos(w0), 2 * np.sqrt(a_) * alpha
    b1 = [a_ * ((a_ + 1) + (a_ - 1) * c + r), -2 * a_ * ((a_ - 1) + (a_ + 1) * c), a_ * ((a_ + 1) + (a_ - 1) * c - r)]
    a1 = [(a_ + 1) - (a_ - 1) * c + r, 2 * ((a_ - 1) - (a_ + 1) * c), (a_ + 1) - (a_ - 1) * c - r]
    w0 = 2 * np.pi * 38.13547087602444 / RATE
    alpha = np.sin(w0) / (2 * 0.5003270373238773)
    b2 = [1, -2, 1]
    a2 = [1 + alpha, -2 * np.cos(w0), 1 - alpha]
    y = signal.lfilter(b2, a2, signal.lfilter(b1, a1, x, axis=0), axis=0)
    block, hop = int(0.4 * RATE), int(0.1 * RATE)
    power = np.concatenate([[0.0], np.cumsum((y * y).sum(axis=1))])
    starts = np.arange(0, len(y) - block + 1, hop)
    if starts.size == 0:
        return float("-inf")
    z = (power[starts + block] - power[starts]) / block
    loud = -0.691 + db(z)
    z = z[loud > -70]
    if z.size == 0:
        return float("-inf")
    relative = -0.691 + db(z.mean()) - 10
    z = z[-0.691 + db(z) > relative]
    return float(-0.691 + db(z.mean()))


def playing_bars(x, bar, floor_db=-50):
    """Bars in which a stem is within 50 dB of full scale (RMS)."""
    n = len(x) // bar
    m = x[: n * bar].mean(axis=1).reshape(n, bar)
    return db((m * m).mean(axis=1)) > floor_db


def solo(zef, module, channel):
    """The mix with only this generator channel playing (zef render --solo), as 32-bit floats."""
    path = "/tmp/analyse_song_solo_%d.wav" % channel
    subprocess.run([zef, "render", module, "-o", path, "--format", "f32", "--solo", str(channel), "--quiet"],
                   check=True, capture_output=True)
    x, _ = read_wav(path)
    os.remove(path)
    return x


def kick_against_bass(kick, bass, bar):
    """Over the bars where both sound: the two stems' loudness and the kick's share of 20-60 Hz."""
    both = playing_bars(kick, bar) & playing_bars(bass, bar)
    idx = np.flatnonzero(both)
    if idx.size == 0:
        return None
    pick = np.concatenate([np.arange(i * bar, (i + 1) * bar) for i in idx])
    k, b = kick[pick], bass[pick]
    sos = signal.butter(4, [20, 60], btype="bandpass", fs=RATE, output="sos")
    ek = float(np.sum(signal.sosfilt(sos, k.mean(axis=1)) ** 2))
    eb = float(np.sum(signal.sosfilt(sos, b.mean(axis=1)) ** 2))
    return lufs_of(k), lufs_of(b), ek / (ek + eb), idx.size


def kick_pitch_settle(kick, beat, tolerance=0.03):
    """Milliseconds after the onset until the kick's pitch stays within 3 % of where it ends.

    The kick stem's hits are found by their onsets (a rise of 20 dB from near silence); for
    each, the period is measured between the upward zero crossings of the stem low-passed at
    400 Hz over the first 150 ms, the end pitch is the median of the periods from 100 to
    150 ms (or the last ones, for a shorter hit), and the settle time is the end of the last
    period that lies outside the tolerance. The median over the hits is reported.
    """
    m = kick.mean(axis=1)
    sos = signal.butter(4, 400, btype="lowpass", fs=RATE, output="sos")
    lp = signal.sosfilt(sos, m)
    env = envelope_db(kick, 88, 44)
    top = env.max()
    onsets = []
    last = -10 ** 9
    for i in range(1, len(env)):
        if env[i] > top - 12 and env[i - 1] < top - 30 and i * 44 - last > beat // 2:
            onsets.append(i * 44)
            last = i * 44
    if not onsets:
        # no silence between hits: take the hits at the beat grid of the first loud beat
        return None
    settles, ends = [], []
    for start in onsets[:400]:
        seg = lp[start: start + int(0.15 * RATE)]
        up = np.flatnonzero((seg[:-1] <= 0) & (seg[1:] > 0))
        if len(up) < 6:
            continue
        # sub-sample crossing times
        t = up + seg[up] / (seg[up] - seg[up + 1])
        periods = np.diff(t)
        mids = t[1:]
        tail = periods[mids > 0.1 * RATE]
        final = np.median(tail if tail.size >= 2 else periods[-3:])
        off = np.flatnonzero(np.abs(periods / final - 1) > tolerance)
        settles.append(0.0 if off.size == 0 else mids[off[-1]] / RATE * 1000)
        ends.append(RATE / final)
    if not settles:
        return None
    return float(np.median(settles)), float(np.median(ends)), len(settles)


# --- width -------------------------------------------------------------

def lr_correlation(x, lo=None, hi=None):
    y = x
    if lo or hi:
        if lo and hi:
            sos = signal.butter(4, [lo, hi], btype="bandpass", fs=RATE, output="sos")
        elif hi:
            sos = signal.butter(4, hi, btype="lowpass", fs=RATE, output="sos")
        else:
            sos = signal.butter(4, lo, btype="highpass", fs=RATE, output="sos")
        y = signal.sosfilt(sos, x, axis=0)
    if np.std(y[:, 0]) == 0 or np.std(y[:, 1]) == 0:
        return 1.0
    return float(np.corrcoef(y[:, 0], y[:, 1])[0, 1])


def mono_notch(x, lo=100, hi=10000, per_octave=24):
    """The deepest notch of the mono sum against the stereo power, in 1/24-octave bands.

    Per band: the power of (L + R) / 2 over the mean of the powers of L and R. A centred
    signal gives 0 dB, one side alone -3 dB, a delayed copy on one side a comb whose notches
    reach far below; a signal of both sides with nothing in common gives -3 dB as well. The
    figure is how far the lowest band lies under 0 dB, with its frequency. Bands with less
    than 60 dB under the stem's strongest band are left out.
    """
    if x.shape[1] < 2:
        return None
    f, pl = signal.welch(x[:, 0], RATE, nperseg=8192)
    _, pr = signal.welch(x[:, 1], RATE, nperseg=8192)
    _, pm = signal.welch(x.mean(axis=1), RATE, nperseg=8192)
    edges = lo * 2 ** (np.arange(0, np.log2(hi / lo) * per_octave + 1) / per_octave)
    stereo, mono, centres = [], [], []
    for a, b in zip(edges[:-1], edges[1:]):
        sel = (f >= a) & (f < b)
        if not sel.any():
            continue
        stereo.append((pl[sel] + pr[sel]).sum() / 2)
        mono.append(pm[sel].sum())
        centres.append(np.sqrt(a * b))
    stereo, mono = np.array(stereo), np.array(mono)
    if stereo.max() <= 0:
        return None
    keep = stereo > stereo.max() * 1e-6
    ratio = db(mono[keep]) - db(stereo[keep])
    worst = int(np.argmin(ratio))
    return float(max(0.0, -ratio[worst])), float(np.array(centres)[keep][worst])


# --- arrangement ----------------------------------------------------------

NOTE_RE = re.compile(r"^([A-Ga-g])([-#b]?)(\d+)$")
SEMITONE = {"c": 0, "d": 2, "e": 4, "f": 5, "g": 7, "a": 9, "b": 11}


def note_number(word):
    m = NOTE_RE.match(word)
    if not m:
        return None
    n = SEMITONE[m.group(1).lower()] + {"#": 1, "b": -1}.get(m.group(2), 0)
    return int(m.group(3)) * 12 + n


def generator_events(zef, module, channels):
    """Per generator channel: {row: [(column, value)]} of its notes and triggers (zef decompile)."""
    out = subprocess.run([zef, "decompile", module, "-o", "-"], capture_output=True, text=True)
    text = out.stdout
    if out.returncode != 0 or not text:
        tmp = "/tmp/analyse_song_decompiled.zefs"
        subprocess.run([zef, "decompile", module, "-o", tmp], check=True, capture_output=True)
        text = open(tmp).read()
    kinds = [d for _, d in channels]
    events = {}
    track = None
    for line in text.splitlines():
        words = line.split("#", 1)[0].split() if not re.search(r"[A-G]#", line) else line.split()
        if not words:
            continue
        if words[0] == "track":
            index = int(re.sub(r"\D", "", words[1]) or 0)
            track = index if kinds[index] in ("drum-synth", "mono-synth", "poly-synth") else None
            if track is not None:
                events.setdefault(track, {})
            continue
        if words[0] == "end" or track is None:
            continue
        m = re.match(r"(\d+):$", words[0])
        if not m:
            continue
        row = int(m.group(1))
        cells = events[track].setdefault(row, [])
        column = 0
        for w in words[1:]:
            if "=" in w:
                k, v = w.split("=", 1)
                if k in TRIGGERS and v != "0":
                    cells.append((k, v))
                elif k.startswith("note"):
                    cells.append((int(k[4:] or 1) - 1, v))
                continue
            if w != ".":
                cells.append((column, w))
            column += 1
    return events


def bar_contents(events, nbars, bar_rows):
    """Per channel and bar: the events of the bar (row in bar, column, value), and the notes
    still sounding into its first row, so that a held chord differs from a silent bar."""
    contents = {}
    for ch, rows in events.items():
        sounding = {}
        per_bar = []
        for b in range(nbars):
            held = tuple(sorted(sounding.items()))
            ev = []
            for r in range(b * bar_rows, (b + 1) * bar_rows):
                for column, value in rows.get(r, []):
                    ev.append((r - b * bar_rows, column, value))
                    if isinstance(column, int):
                        if value == "off":
                            sounding.pop(column, None)
                        else:
                            sounding[column] = value
            per_bar.append((held if not ev or ev[0][0] != 0 else (), tuple(ev)))
        contents[ch] = per_bar
    return contents


def near_copies(contents, nbars, share=0.9):
    """Bars whose contents equal another bar's on at least 90 % of the generator channels."""
    chans = sorted(contents)
    need = int(np.ceil(share * len(chans) - 1e-9))
    copied = []
    for a in range(nbars):
        for b in range(nbars):
            if a != b and sum(contents[c][a] == contents[c][b] for c in chans) >= need:
                copied.append(a)
                break
    return copied


def pitch_content(rows, first, bar_rows):
    """Pitch classes by row within a bar: the notes a bar starts (rows first to first + bar_rows)."""
    out = set()
    for r in range(first, first + bar_rows):
        for column, value in rows.get(r, []):
            if isinstance(column, int):
                n = note_number(value)
                if n is not None:
                    out.add((r - first, n % 12))
    return frozenset(out)


def climax_novelty(events, channels, first_bar, nbars, total_bars, bar_rows):
    """Per tonal channel: how many of the climax's bars play pitch classes by row that no bar
    outside the climax plays (on any tonal channel)."""
    tonal = [i for i, (_, d) in enumerate(channels) if d in ("mono-synth", "poly-synth") and i in events]
    outside = set()
    for ch in tonal:
        for b in range(total_bars):
            if not first_bar <= b < first_bar + nbars:
                c = pitch_content(events[ch], b * bar_rows, bar_rows)
                if c:
                    outside.add(c)
    result = {}
    for ch in tonal:
        new = played = 0
        for b in range(first_bar, first_bar + nbars):
            c = pitch_content(events[ch], b * bar_rows, bar_rows)
            if c:
                played += 1
                new += c not in outside
        result[channels[ch][0]] = (new, played)
    return result


def compress(numbers):
    """1 2 3 5 7 8 -> 1-3, 5, 7-8"""
    out, start, prev = [], None, None
    for n in numbers + [None]:
        if start is not None and n == prev + 1:
            prev = n
            continue
        if start is not None:
            out.append("%d" % start if start == prev else "%d-%d" % (start, prev))
        start = prev = n
    return ", ".join(out) or "none"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("wav")
    ap.add_argument("--stems", help="directory of zef render --stems")
    ap.add_argument("--song", default="song/song.zefs")
    ap.add_argument("--module", default="build/song.zef", help="for the automation count")
    ap.add_argument("--zef", default="build/zef")
    ap.add_argument("--sections", default=SECTIONS, help="name:FIRST-LAST bar,... (default: %(default)s)")
    ap.add_argument("--plots", help="write the PNGs into this directory")
    ap.add_argument("--alias", default="lead,lead_hi,arp,fold", help="channels for the aliasing figure")
    ap.add_argument("--alias-rows", default="0:65535", help="FIRST:END song rows searched for the highest notes")
    ap.add_argument("--title", default="Glass Meridian")
    args = ap.parse_args()

    header, channels, routes, first = parse_song(args.song)
    rf = row_frames(header)
    bar = 16 * rf
    beat = header["rows_per_beat"] * rf
    sections = parse_sections(args.sections, bar)
    x, full = read_wav(args.wav)
    seconds = len(x) / RATE

    print("== %s: %s, %d:%04.1f" % (args.title, args.wav, seconds // 60, seconds % 60))
    integrated, lra, tp, times, mom, short = ebur128(args.wav)
    print("1. integrated %.1f LUFS (target -14 +/- 1), true peak %.1f dBTP (<= -1), LRA %.1f LU (5-10), "
          "samples at full scale %s (0), sample peak %.2f dBFS"
          % (integrated, tp, lra, full if full is not None else "n/a", db(np.abs(x).max() ** 2)))

    if x.shape[1] == 2:
        dc = np.abs(x.mean(axis=0)).max()
        correlation = np.corrcoef(x[:, 0], x[:, 1])[0, 1]
        print("   L/R correlation %.2f, DC %.3f %% of full scale, largest sample %d"
              % (correlation, 100 * dc, int(round(np.abs(x).max() * 32768))))

    f, p = average_spectrum(x)
    levels = third_octaves(f, p)
    worst = edge = 0.0
    rows = []
    for fc, lv in zip(BANDS, levels):
        if 40 <= fc <= 16000:
            dev = lv - curve_at(fc)
            if 63 <= fc <= 12500:
                worst = max(worst, abs(dev))
            else:
                edge = max(edge, abs(dev))
            rows.append("%g:%+.1f(%+.1f)" % (fc, lv, dev))
    top20 = levels[BANDS.index(20000)]
    print("2. 1/3-octave bands re 1 kHz, (deviation from the curve): largest deviation 63 Hz-12.5 kHz %.1f dB "
          "(<= 2), at 40, 50 and 16 kHz %.1f dB (<= 3), 20 kHz %.1f dB (< -16)" % (worst, edge, top20))
    for i in range(0, len(rows), 8):
        print("   " + "  ".join(rows[i:i + 8]))

    names = [c[0] for c in channels]
    devices = {c[0]: c[1] for c in channels}
    STEM_NAMES.update(enumerate(names))
    if args.stems:
        glue_inputs = [r for r in routes if r[1] == "glue"]
        g = first.get("glue", {})
        t = int(g.get("threshold", 255)) / 255.0
        ratio = int(g.get("ratio", 1)) or 1
        total = None
        for source, _, amount in glue_inputs:
            s, _ = read_wav(stem_path(args.stems, names.index(source), devices[source]))
            s = s * np.float32(amount / 255.0)
            total = s if total is None else total + s
        mag = np.abs(total)
        over = mag > t
        reduction = np.where(over, 20 * np.log10(np.maximum(mag, 1e-12) / (t + (mag - t) / ratio)), 0.0)
        print("3. master compressor (threshold %.3f, ratio %d): %.2f %% of samples reduced (<= 1), at most %.2f dB "
              "(<= 2); input peak %.2f dBFS" % (t, ratio, 100 * over.mean(), reduction.max(),
                                               db(mag.max() ** 2)))
        # the lowest threshold that keeps the largest reduction at 2 dB
        lowest = mag.max() * (10 ** -0.1 - 1 / ratio) / (1 - 1 / ratio) if ratio > 1 else 0.0
        print("   input at the 99th and 99.9th percentile and the peak: %.3f %.3f %.3f; a threshold from %.3f "
              "(2 dB) and above %.3f (1 %%) meets both" % (np.percentile(mag, 99), np.percentile(mag, 99.9),
                                                          mag.max(), lowest, np.percentile(mag, 99)))
        per = []
        for name, a, b in sections:
            per.append("%s %.2f%%/%.1fdB" % (name, 100 * over[a:b].mean(), reduction[a:b].max()))
        print("   per section: " + ", ".join(per))

        print("4. holes (drop > 10 dB within 1 ms that comes back within 30 ms) per synth stem:")
        for i, (name, device) in enumerate(channels):
            if device in ("mono-synth", "poly-synth"):
                s, _ = read_wav(stem_path(args.stems, i, device))
                h = holes(s)
                where = ", ".join("row %d (%.0f dB)" % (fr // rf, d) for fr, d in h[:6])
                print("   %-6s %3d%s" % (name, len(h), ("  " + where) if h else ""))

        if "kick" in names and "bass" in names:
            k, _ = read_wav(stem_path(args.stems, names.index("kick"), "drum-synth"))
            b_, _ = read_wav(stem_path(args.stems, names.index("bass"), "mono-synth"))
            ov = overlap_per_beat(k, b_, beat, sections)
            print("5. kick and bass both within 20 dB of their peaks, ms per beat (max <= 100): " +
                  ", ".join("%s max %.0f mean %.0f (%d beats)" % (n, v[0], v[1], v[2]) for n, v in ov.items()))

        print("6. aliasing on the highest notes (strongest harmonic over the strongest inharmonic partial, >= 30 dB):")
        first_row, last_row = (int(v) for v in args.alias_rows.split(":"))
        row_list = [(r * rf, (r + 1) * rf) for r in range(first_row, min(last_row, len(x) // rf))]
        for name in args.alias.split(","):
            if name in names:
                s, _ = read_wav(stem_path(args.stems, names.index(name), devices[name]))
                w = aliasing(s, row_list)
                if w:
                    print("   %-7s %.1f dB (the note at row %d, f0 %.0f Hz; worst partial at %.0f Hz)"
                          % (name, w[0], w[1] // rf, w[2], w[3]))

    print("7. per section: loudness (mean momentary energy), mean short-term, bands 30-120 Hz / 120 Hz-5 kHz / "
          "5-15 kHz RMS dB")
    sec_loud = {}
    for name, a, b in sections:
        sel = (times * RATE >= a + 0.4 * RATE) & (times * RATE < b)
        part = x[a:b]
        sec_loud[name] = energy_mean(mom[sel])
        print("   %-9s %6.1f LUFS  S %6.1f  sub %6.1f  mid %6.1f  top %6.1f"
              % (name, sec_loud[name], energy_mean(short[sel & (times * RATE >= a + 3 * RATE)]),
                 band_rms(part, 30, 120), band_rms(part, 120, 5000), band_rms(part, 5000, 15000)))
    if "climax" in sec_loud and "mainB" in sec_loud:
        print("   climax - main B: %+.1f LU (>= 1.5)" % (sec_loud["climax"] - sec_loud["mainB"]))
    if os.path.exists(args.module) and os.path.exists(args.zef):
        per, chans = automation(args.zef, args.module, sections, rf)
        # decompiled tracks are named after device and number: back to the song's names
        for n in chans:
            chans[n] = {names[int(re.sub(r"\D", "", c))] if re.search(r"\d+$", c) and
                        int(re.sub(r"\D", "", c)) < len(names) else c for c in chans[n]}
        print("   automation rows per section: " + ", ".join(
            "%s %d (%s)" % (n, per[n], " ".join(sorted(chans[n]))) for n, _, _ in sections))
    print("8. length %d:%04.1f (3:00-4:30)" % (seconds // 60, seconds % 60))

    if x.shape[1] == 2:
        print("9. width: L/R correlation %.2f (0.6-0.85), below 120 Hz %.3f (>= 0.98), 120 Hz-2 kHz %.2f, "
              "above 2 kHz %.2f" % (lr_correlation(x), lr_correlation(x, hi=120), lr_correlation(x, 120, 2000),
                                    lr_correlation(x, lo=2000)))
        notch = mono_notch(x)
        if notch:
            print("   mono sum of output.wav: deepest notch %.1f dB at %.0f Hz" % notch)
    if args.stems:
        print("   mono sum per channel against its stereo power, deepest notch at 1/24 octave, 100 Hz-10 kHz "
              "(<= 6 dB), "
              "and the channel's L/R correlation:")
        line = []
        for i, (name, device) in enumerate(channels):
            path = stem_path(args.stems, i, device)
            if i == 0 or not os.path.exists(path):
                continue
            s, _ = read_wav(path)
            n = mono_notch(s)
            if n:
                line.append("%s %.1f dB (%.0f Hz, r %.2f)" % (name, n[0], n[1], lr_correlation(s)))
        for k in range(0, len(line), 5):
            print("   " + ", ".join(line[k:k + 5]))

        print("10. the kick against the bass, in the bars where both sound (each soloed in the mix; "
              "the pitch from the kick's stem):")
        if "kick" in names and "bass" in names:
            k_stem, _ = read_wav(stem_path(args.stems, names.index("kick"), "drum-synth"))
            st = kick_pitch_settle(k_stem, beat)
            have_solo = os.path.exists(args.module) and os.path.exists(args.zef)
            if have_solo:
                k = solo(args.zef, args.module, names.index("kick"))
                b_ = solo(args.zef, args.module, names.index("bass"))
            else:
                k = k_stem
                b_, _ = read_wav(stem_path(args.stems, names.index("bass"), devices["bass"]))
            kb = kick_against_bass(k, b_, bar)
            if kb:
                print("   kick %.1f LUFS, bass %.1f LUFS: kick %+.1f dB (>= -3); kick's share of their 20-60 Hz "
                      "energy %.0f %% (>= 50); %d bars" % (kb[0], kb[1], kb[0] - kb[1], 100 * kb[2], kb[3]))
            if st:
                print("   kick pitch within 3 %% of its end (%.1f Hz) after %.0f ms (<= 50), median of %d hits"
                      % (st[1], st[0], st[2]))
            sos = signal.butter(4, [20, 60], btype="bandpass", fs=RATE, output="sos")
            for name, a, b in sections:
                kl, bl = lufs_of(k[a:b]), lufs_of(b_[a:b])
                if np.isfinite(kl) and np.isfinite(bl):
                    ek = np.sum(signal.sosfilt(sos, k[a:b].mean(axis=1)) ** 2)
                    eb = np.sum(signal.sosfilt(sos, b_[a:b].mean(axis=1)) ** 2)
                    print("   %-9s kick %6.1f LUFS  bass %6.1f LUFS  kick's 20-60 Hz share %3.0f %%"
                          % (name, kl, bl, 100 * ek / (ek + eb)))
        stem_loud = []
        climax_a, climax_b = None, None
        for name, a, b in sections:
            if name == "climax":
                climax_a, climax_b = a, b
        if climax_a is not None:
            for i, (name, device) in enumerate(channels):
                if device in ("drum-synth", "mono-synth", "poly-synth"):
                    s, _ = read_wav(stem_path(args.stems, i, device))
                    stem_loud.append("%s %.1f" % (name, lufs_of(s[climax_a:climax_b])))
            print("   generator stems in the climax, LUFS: " + ", ".join(stem_loud))

    if os.path.exists(args.module) and os.path.exists(args.zef):
        events = generator_events(args.zef, args.module, channels)
        bar_rows = 16
        nbars = int(round(len(x) / bar))
        contents = bar_contents(events, nbars, bar_rows)
        copied = near_copies(contents, nbars)
        print("11. bars with a near-copy (the same notes and triggers on >= 90 %% of the %d generator channels): "
              "%d of %d, %.0f %% (<= 60)" % (len(contents), len(copied), nbars, 100 * len(copied) / nbars))
        print("    without one: bars " + compress([b + 1 for b in range(nbars) if b not in copied]))
        # the climax: the loudest 16 bars
        per_bar = []
        for kb_ in range(nbars):
            sel = (times * RATE >= kb_ * bar + 0.4 * RATE) & (times * RATE < (kb_ + 1) * bar + 0.4 * RATE)
            per_bar.append(10 ** (energy_mean(mom[sel]) / 10))
        window = np.convolve(per_bar, np.ones(16), "valid")
        first_bar = int(np.argmax(window))
        novelty = climax_novelty(events, channels, first_bar, 16, nbars, bar_rows)
        fresh = [n for n, (new, played) in novelty.items() if played and new * 2 >= 16]
        print("12. climax (the loudest 16 bars: %d-%d): tonal channels with new notes in at least half of its bars: "
              "%d (>= 2): %s" % (first_bar + 1, first_bar + 16, len(fresh), ", ".join(fresh) or "none"))
        print("    new / played bars: " + ", ".join("%s %d/%d" % (n, v[0], v[1]) for n, v in novelty.items()))

    if args.plots:
        plots(args, x, f, p, levels, times, mom, short, sections, bar)


def plots(args, x, f, p, levels, times, mom, short, sections, bar):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    os.makedirs(args.plots, exist_ok=True)

    fig, ax = plt.subplots(figsize=(10, 4.5))
    fc = np.array(BANDS, dtype=float)
    cf = np.array([curve_at(b) for b in fc])
    sel = (fc >= 40) & (fc <= 16000)
    ax.fill_between(fc[sel], cf[sel] - 2, cf[sel] + 2, color="#cde", label="genre curve +/- 2 dB")
    ax.plot(fc[sel], cf[sel], color="#48a", lw=1)
    ax.plot(fc, levels, "o-", color="#c40", label="1/3-octave bands of the song")
    ax.plot([20000], [-16], "v", color="#48a", label="20 kHz: below -16 dB")
    ax.set_xscale("log")
    ax.set_xticks([31.5, 63, 125, 250, 500, 1000, 2000, 4000, 8000, 16000])
    ax.set_xticklabels(["31.5", "63", "125", "250", "500", "1k", "2k", "4k", "8k", "16k"])
    ax.set_xlabel("Hz")
    ax.set_ylabel("dB relative to the 1 kHz band")
    ax.set_title("%s: average spectrum against the genre curve" % args.title)
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(loc="lower left")
    fig.tight_layout()
    fig.savefig(os.path.join(args.plots, "song-band-levels.png"), dpi=100)
    plt.close(fig)

    fig, ax = plt.subplots(figsize=(10, 4.5))
    nbars = int(len(x) // bar)
    per_bar = []
    short_bar = []
    for k in range(nbars):
        s = (times * RATE >= k * bar + 0.4 * RATE) & (times * RATE < (k + 1) * bar + 0.4 * RATE)
        per_bar.append(energy_mean(mom[s]))
        short_bar.append(energy_mean(short[s]))
    bars = np.arange(1, nbars + 1)
    ax.bar(bars, np.array(per_bar) + 40, bottom=-40, color="#c84", width=0.8, label="bar loudness (momentary, mean)")
    ax.plot(bars, short_bar, color="#246", lw=1.5, label="short-term (3 s)")
    ax.axhline(-14, color="#888", ls="--", lw=1, label="-14 LUFS")
    for name, a, b in sections:
        ax.axvline(a / bar + 0.5, color="#999", lw=0.8)
        ax.text(a / bar + 1, -38.5, name, fontsize=8)
    ax.set_ylim(-40, -6)
    ax.set_xlim(0.5, nbars + 0.5)
    ax.set_xlabel("bar")
    ax.set_ylabel("LUFS")
    ax.set_title("%s: loudness per bar" % args.title)
    ax.legend(loc="upper right", fontsize=8)
    fig.tight_layout()
    fig.savefig(os.path.join(args.plots, "song-loudness.png"), dpi=100)
    plt.close(fig)

    subprocess.run(["sox", args.wav, "-n", "remix", "1,2", "spectrogram", "-x", "900", "-y", "300", "-z", "100",
                    "-t", "%s: spectrogram of output.wav (left + right)" % args.title, "-c", " ",
                    "-o", os.path.join(args.plots, "song-frequencies.png")], check=True)
    print("plots: %s/song-frequencies.png, song-band-levels.png, song-loudness.png" % args.plots)


if __name__ == "__main__":
    main()
