# Renders a scenario file with the independent model and prints either every
# render (result and float bits, one per line) or, with --hash, the FNV-1a
# hash that tests/instrument_scenario_test.cc computes.
#   python3 run_model.py SCENARIO [--hash]
# New scenarios: python3 gen_scenarios.py SEED FILE [long|uniform]
import struct
import sys

from instrument_model import Drum, Mono, Noise, Poly


def run(path):
    toks = list(map(int, open(path).read().split()))
    pos = 0

    def nxt():
        nonlocal pos
        v = toks[pos]
        pos += 1
        return v

    ndev = nxt()
    noise = Noise()
    devs = []
    for _ in range(ndev):
        typ, voices, rc, ln = nxt(), nxt(), nxt(), nxt()
        pat = toks[pos:pos + ln]
        pos += ln
        if typ == 1:
            devs.append(Drum(rc, pat, noise))
        elif typ == 3:
            devs.append(Mono(rc, pat))
        else:
            devs.append(Poly(rc, pat, voices))
    rows = nxt()
    for r in range(rows):
        frames = nxt()
        mask = [nxt() for _ in range(ndev)]
        for dv in devs:
            dv.tick()
        for d in range(ndev):
            if mask[d]:
                res, buf = devs[d].render(frames, 1.0)
                yield r, d, 1 if res else 0, buf


def main():
    path = sys.argv[1]
    if '--hash' in sys.argv:
        h = 0xcbf29ce484222325
        for r, d, res, buf in run(path):
            data = struct.pack('<iii', r, d, res) + struct.pack('<%df' % len(buf), *buf)
            for b in data:
                h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
        print('%016x' % h)
        return
    out = []
    for r, d, res, buf in run(path):
        out.append('R %d %d %d' % (r, d, res))
        out.extend('%08x' % struct.unpack('<I', struct.pack('<f', v))[0] for v in buf)
    sys.stdout.write('\n'.join(out) + '\n')


if __name__ == '__main__':
    main()
