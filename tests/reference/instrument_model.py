# Independent model of the tables, the filter and the three instruments, written from their documented behaviour.
import struct, math

_pk = struct.Struct('<f')
def f32(x):
    return _pk.unpack(_pk.pack(x))[0]

G = f32(1e-24)
INF = float('inf')

class LCG:
    def __init__(self): self.state = 1
    def srand(self, s): self.state = s & 0xffffffff
    def rand(self):
        self.state = (self.state * 214013 + 2531011) & 0xffffffff
        return (self.state >> 16) & 0x7fff

def build_tables():
    rnd = LCG()
    waves = []
    c628 = f32(6.28)
    waves.append([f32(math.sin((j / 2048) * c628)) for j in range(2048)])
    waves.append([1.0 if j < 1024 else -1.0 for j in range(2048)])
    waves.append([f32(j / 2048 - 0.5) for j in range(2048)])
    k = f32(2 / 32767)
    waves.append([f32(rnd.rand() * k - 1.0) for j in range(2048)])
    tri = []
    for j in range(2048):
        y = j / 1024
        tri.append(f32(y - 0.5 if j <= 1024 else 1.5 - y))
    waves.append(tri)
    waves.append([0.0] * 2048)
    root = [int((1 - math.sqrt(math.sqrt(j / 2048))) * 65535) for j in range(2048)]
    cube = [int((1 - (j / 2048) * (j / 2048) * (j / 2048)) * 65535) for j in range(2048)]
    rnd.srand(0)
    kn = f32(1 / 32767)
    vals = [f32(r * kn) for r in range(32768)]
    noise = [vals[rnd.rand()] for i in range(1 << 20)]
    return waves, root, cube, noise

WAVES, ROOT, CUBE, NOISE = build_tables()

class Noise:
    def __init__(self): self.cursor = 0
    def sample(self):
        self.cursor = (self.cursor + 1) & 0xFFFFF
        return NOISE[self.cursor]

def wave_sample(phase, w):
    if w == 1:
        r = math.fmod(phase, 1.0)
        return -1.0 if r >= 0.5 else 1.0
    if w > 5: w = 5
    p = phase * 2048.0
    i = int(p)
    t = WAVES[w]
    a = t[i & 2047]; b = t[(i + 1) & 2047]
    v = f32(a + (b - a) * (p - i))
    return v + G

def curve_sample(pos, shape):
    if not (pos < 1.0): return 0.0
    if pos < 0: pos = 0.0
    i = int(pos * 2048)
    s = shape & 0xFFFF
    u = (CUBE[i] * (65535 - s)) >> 16
    w = (ROOT[i] * s) >> 16
    return (u + w) * 1.5259021896696422e-05

def pitch_table():
    out = []
    for n in range(255):
        k = (n & 15) + 12 * (n >> 4) - 1
        out.append(f32(16.3516 * math.pow(2.0, k * 0.08333333333333333)))
    return out

SVF_SCALE = float.fromhex('0x1.2acb26p-15')

class SVF:
    def __init__(self):
        self.coefficient = 0.0; self.damping = 0.0
        self.low = 0.0; self.high = 0.0; self.band = 0.0; self.notch = 0.0
        self.spare = 1.0
    def copy(self):
        o = SVF(); o.__dict__.update(self.__dict__); return o
    def reset(self):
        self.low = 0.0; self.high = 0.0; self.band = 0.0
    def tune(self, cutoff, res):
        self.coefficient = f32(math.sin(SVF_SCALE * cutoff) + G)
        self.damping = f32((1.0 - res) + G)
    def process(self, x, out):
        if out == 0 or out >= 6: return x
        f = self.coefficient; q = self.damping
        band = self.band
        lo = band * f + self.low + G
        self.low = f32(lo)
        hi = (x + G) * q - lo - q * band + G
        self.high = f32(hi)
        self.band = f32(hi * f + band + G)
        self.notch = f32(self.low + self.high + G)
        return [None, self.low, self.high, self.band, self.notch, self.spare][out]

class PatternDevice:
    def __init__(self, row_count, width, pattern):
        self.rows = [[pattern[j * row_count + k] for j in range(width)] for k in range(row_count)]
        self.cursor = 0
    def next_row(self):
        if self.cursor >= len(self.rows): return None
        r = self.rows[self.cursor]; self.cursor += 1; return r

def step_of(t):
    if t == 0: return INF
    return f32((256.0 / t) * (1.0 / 44100.0))

class Drum(PatternDevice):
    def __init__(self, row_count, pattern, noise):
        super().__init__(row_count, 17, pattern)
        self.p = [0] * 17
        self.noise = noise
        # tone: vol phase sp ss dp ds
        self.t = dict(vol=0.0, ph=0.0, sp=0.0, ss=0.0, dp=0.0, ds=0.0)
        self.b = dict(vol=0.0, ph=0.0, sp=0.0, ss=0.0, dp=0.0, ds=0.0, mix=0.0)
        self.n = dict(vol=0.0, dp=0.0, ds=0.0)
    def tick(self):
        r = self.next_row()
        if r is None: return
        for j in range(17):
            if r[j] != 255: self.p[j] = r[j]
    def render(self, frames, level):
        p = self.p; t = self.t; b = self.b; n = self.n
        if p[14]:
            t['vol'] = f32(p[14] * (1.0 / 255.0)); t['sp'] = 0.0; t['dp'] = 0.0; t['ph'] = 0.0
            t['ss'] = step_of(p[2]); t['ds'] = step_of(p[4]); p[14] = 0
        if p[15]:
            b['vol'] = f32(p[15] * (1.0 / 255.0)); b['ph'] = 0.0; b['sp'] = 0.0; b['dp'] = 0.0
            b['mix'] = f32(p[7] * (1.0 / 256.0)); b['ss'] = step_of(p[8]); b['ds'] = step_of(p[10]); p[15] = 0
        if p[16]:
            n['vol'] = f32(p[16] * (1.0 / 255.0)); n['dp'] = 0.0; n['ds'] = step_of(p[12]); p[16] = 0
        E = f32(p[1] * 21.5)
        D = f32(E - p[0] * 21.5)
        B = f32(p[6] * 21.5)
        out = []
        res = 0
        Ft = Fb = 0.0
        for i in range(frames):
            if i & 7 == 0:
                Ft = f32(curve_sample(t['sp'], p[3] * 256) * D + E)
                Fb = f32(curve_sample(b['sp'], p[9] * 256) * B)
            ot = 0.0
            if t['dp'] <= 1.0:
                res = 1
                w = f32(wave_sample(t['ph'], 0))
                ot = f32(curve_sample(t['dp'], p[5] * 256) * w * t['vol'])
            on = 0.0
            if n['dp'] <= 1.0:
                res = 1
                v = f32((self.noise.sample() - 0.5) * 2)
                on = f32(curve_sample(n['dp'], p[13] * 256) * v * n['vol'])
            ob = 0.0
            if b['dp'] <= 1.0:
                res = 1
                v = f32((self.noise.sample() - 0.5) * 2)
                s = wave_sample(b['ph'], 0)
                m = f32((1 - b['mix']) * v + b['mix'] * s)
                ob = curve_sample(b['dp'], p[11] * 256) * m * b['vol']
            val = f32(((ob + on) + ot) * level)
            out.append(val); out.append(val)
            t['sp'] = f32(t['sp'] + t['ss']); t['dp'] = f32(t['dp'] + t['ds'])
            t['ph'] = f32(t['ph'] + Ft * 1.1337868480725624e-05)
            b['sp'] = f32(b['sp'] + b['ss']); b['dp'] = f32(b['dp'] + b['ds'])
            b['ph'] = f32(b['ph'] + Fb * 1.1337868480725624e-05)
            n['dp'] = f32(n['dp'] + n['ds'])
        return res, out

class MonoVoiceM:
    FIELDS = ('inc1', 'ph1', 'inc2', 'ph2', 'sp', 'si', 'g1', 'g2', 'base', 'res', 'range', 'fin', 'fout', 'active')
    def __init__(self):
        self.params = [0] * 10
        for f in self.FIELDS: setattr(self, f, 0)
        self.ph1 = 0.0; self.ph2 = 0.0
        self.filter = SVF(); self.filter.spare = 0.0
    def copy(self):
        o = MonoVoiceM()
        for f in self.FIELDS: setattr(o, f, getattr(self, f))
        o.params = list(self.params); o.filter = self.filter.copy()
        return o

class Mono(PatternDevice):
    def __init__(self, row_count, pattern):
        super().__init__(row_count, 11, pattern)
        self.pv = MonoVoiceM(); self.fv = MonoVoiceM()
        self.pt = pitch_table()
        self.pending = 255
        self.pv.params[0] = 2
    def tick(self):
        r = self.next_row()
        if r is None: return
        for j in range(10):
            if r[j] != 255: self.pv.params[j] = r[j]
        if r[10] != 0: self.pending = r[10]
    def render(self, frames, level):
        pv = self.pv
        if self.pending == 255:
            self.fv = pv.copy(); self.fv.fout = 600; self.pending = 0; pv.active = 0
        elif self.pending != 0:
            self.fv = pv.copy(); self.fv.fout = 600; pv.fout = 0
            f = self.pt[self.pending]
            r = math.pow(1.0594630943592953, (pv.params[4] - 128) * 0.0078125)
            pv.inc2 = f32(f32(f * r) * 1.1337868272676133e-05)
            pv.inc1 = f32(f * 1.1337868272676133e-05)
            pv.ph1 = 0.0; pv.ph2 = 0.0; pv.sp = 0.0; pv.fin = 0; pv.active = 1; self.pending = 0
            pv.filter.reset()
        pp = pv.params
        pv.g1 = f32(pp[2] * 0.003921568859368563)
        pv.g2 = f32(pp[3] * 0.003921568859368563)
        pv.si = INF if pp[8] == 0 else f32((256 / pp[8]) * 2.2675736545352265e-05)
        pv.base = f32(pp[6] * 86.47058868408203)
        pv.res = f32(pp[7] * 0.00390625)
        pv.range = f32(pp[9] * 100)
        out = []
        fv = self.fv
        for i in range(frames):
            fr = [0.0, 0.0]
            if fv.active and fv.fout != 0: self.voice_frame(fv, fr, level)
            if pv.active: self.voice_frame(pv, fr, level)
            out += fr
        return 1, out
    def voice_frame(self, v, fr, level):
        o1 = f32(wave_sample(f32(v.ph1), v.params[0]) * v.g1)
        x = f32((wave_sample(f32(v.ph2), v.params[1]) * v.g2 + o1) * 0.5 * level)
        if v.fout != 0:
            x = f32(v.fout * 0.0016666667070239782 * x); v.fout -= 1
        if v.fin < 60:
            x = f32(v.fin * 0.01666666753590107 * x); v.fin += 1
        mode = v.params[5]
        if mode != 0:
            s = curve_sample(v.sp, 65535) * v.range if v.sp <= 1.0 else 0.0
            k = v.base + s
            if k > 22050: k = 22050.0
            else: k = f32(k)
            v.filter.tune(k, v.res)
        y = v.filter.process(x, mode)
        fr[0] = f32(fr[0] + y); fr[1] = f32(fr[1] + y)
        v.sp = f32(v.sp + v.si)
        v.ph1 = v.ph1 + v.inc1
        v.ph2 = v.ph2 + v.inc2

class PolyVoiceM:
    def __init__(self, synth):
        self.s = synth
        self.inc1 = self.ph1 = self.inc2 = self.ph2 = 0.0
        self.sp = self.si = 0.0
        self.env = 0.0
        self.ac = self.dc = self.hc = self.rc = 0
        self.active = False
        self.filter = SVF()
    def note(self, n):
        p = self.s.p
        if n == 255:
            if self.rc == 0: self.rc = p[10] * 441
            return
        self.rc = 0
        f = self.s.pt[n]
        self.inc1 = f32(f * 1.1337868272676133e-05)
        self.inc2 = f32(f32(f * math.pow(1.0594630943592953, (p[5] - 128) * 0.0078125)) * 1.1337868272676133e-05)
        self.ph1 = self.ph2 = self.sp = 0.0
        self.ac = self.dc = self.hc = 0
        self.env = 0.0
        self.active = True
        self.filter.reset()
    def render(self, buf, frames, level):
        p = self.s.p
        g1 = f32(p[3] * 0.003921568859368563)
        g2 = f32(p[4] * 0.003921568859368563)
        self.si = INF if p[14] == 0 else f32((256 / p[14]) * 2.2675736545352265e-05)
        base = f32(p[12] * 86.47058868408203)
        res = f32(p[13] * 0.00390625)
        rng = f32(p[16] * 100)
        pf = f32(math.pow(1.0594630943592953, (p[0] - 128) * 0.10000000149011612))
        A = p[6] * 441; D = p[7] * 441; H = p[9] * 4410; R = p[10] * 441
        S = p[8] * 0.00390625
        for k in range(frames):
            o1 = wave_sample(self.ph1, p[1]) * g1
            o2 = wave_sample(self.ph2, p[2]) * g2
            x = f32((o1 + o2) * 0.5 * level)
            if p[11] != 0:
                s = 0.0 if self.sp > 1 else curve_sample(self.sp, p[15] * 255) * rng
                self.filter.tune(f32(base + s), res)
            y = self.filter.process(x, p[11])
            if self.rc > 0:
                g = 0.0 if R == 0 else self.rc / R * self.env
                self.rc -= 1
                if self.rc == 0:
                    self.active = False
                    return True
            elif self.ac < A:
                self.env = f32(self.ac / A); self.ac += 1; g = self.env
            elif self.dc < D:
                self.env = f32(S + (1 - self.dc / D) * (1 - S)); self.dc += 1; g = self.env
            elif self.hc <= H:
                self.env = S; self.hc += 1; g = S
            else:
                self.env = S; self.rc = R; g = S
            v = y * g
            buf[2 * k] = f32(buf[2 * k] + v)
            buf[2 * k + 1] = f32(buf[2 * k + 1] + v)
            self.sp = f32(self.sp + self.si)
            self.ph1 = f32(self.ph1 + self.inc1 * pf)
            if self.ph1 > 1: self.ph1 = f32(self.ph1 - 1)
            self.ph2 = f32(self.ph2 + self.inc2 * pf)
            if self.ph2 > 1: self.ph2 = f32(self.ph2 - 1)
        return True

class Poly(PatternDevice):
    def __init__(self, row_count, pattern, voices):
        super().__init__(row_count, 17 + voices, pattern)
        self.p = [0] * 17
        self.nc = [0] * 10
        self.voices = voices
        self.pt = pitch_table()
        self.pool = [PolyVoiceM(self) for i in range(2 * voices)]
        self.playing = [False] * 20
    def tick(self):
        r = self.next_row()
        if r is None: return
        for j in range(17):
            if r[j] != 255: self.p[j] = r[j]
        for c in range(self.voices):
            if r[17 + c] != 0: self.nc[c] = r[17 + c]
        for c in range(self.voices):
            n = self.nc[c]
            A = 2 * c; B = A + 1
            if n == 0: continue
            if n == 255:
                if self.playing[A]: self.pool[A].note(255)
                if self.playing[B]: self.pool[B].note(255)
                continue
            if self.playing[A]:
                self.pool[A].note(255); self.pool[B].note(n); self.playing[B] = True
            elif self.playing[B]:
                self.pool[A].note(n); self.pool[B].note(255); self.playing[A] = True
            else:
                self.pool[A].note(n); self.playing[A] = True
            self.nc[c] = 0
    def render(self, frames, level):
        buf = [0.0] * (2 * frames)
        any_ = 0
        for i in range(2 * self.voices):
            if self.playing[i]:
                self.pool[i].render(buf, frames, level); any_ = 1
            self.playing[i] = self.pool[i].active
        return any_, buf
