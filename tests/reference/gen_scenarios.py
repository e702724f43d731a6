# Random scenario files for tests/instrument_scenario_test.cc: a few drum,
# mono and poly devices on one noise cursor, random pattern bytes with the
# edge values weighted up, random frame counts and rendered rows.
import random, sys
UNIFORM = False
def cell(rng, kind):
    r = rng.random()
    if UNIFORM:
        return rng.randrange(256) if r < 0.4 else (0 if kind == 'note' else 255)
    if kind == 'param':
        if r < 0.55: return 255
        return rng.choice([0, 1, 2, 3, 4, 5, 8, 16, 64, 127, 128, 129, 200, 253, 254, rng.randrange(256), rng.randrange(256)])
    if kind == 'time':
        if r < 0.55: return 255
        return rng.choice([0, 1, 1, 2, 3, 0, 5, 10, 254, rng.randrange(256)])
    if kind == 'small':  # waveforms, modes
        if r < 0.6: return 255
        return rng.choice([0, 1, 2, 3, 4, 5, 6, 200, 254, 0, 1, 2, 3])
    if kind == 'trigger':
        if r < 0.75: return rng.choice([0, 255])
        return rng.choice([1, 254, 128, rng.randrange(256)])
    if kind == 'note':
        if r < 0.7: return 0
        if r < 0.82: return 255
        return rng.choice([1, 0x4a, 0x30, 0x5c, 254, rng.randrange(1, 256), rng.randrange(0x20, 0x70)])
DRUM = ['param', 'param', 'time', 'param', 'time', 'param', 'param', 'param', 'time', 'param', 'time', 'param', 'time', 'param', 'trigger', 'trigger', 'trigger']
MONO = ['small', 'small', 'param', 'param', 'param', 'small', 'param', 'param', 'time', 'param', 'note']
POLY = ['param', 'small', 'small', 'param', 'param', 'param', 'time', 'time', 'param', 'time', 'time', 'small', 'param', 'param', 'time', 'param', 'param']
def gen(seed, out, long_mode=False):
    rng = random.Random(seed)
    ndev = rng.randint(1, 4)
    lines = [str(ndev)]
    song_rows = rng.randint(1, 8) if long_mode else rng.randint(1, 40)
    for d in range(ndev):
        typ = rng.choice([1, 1, 3, 7, 7])
        voices = 0
        if typ == 1: kinds = DRUM
        elif typ == 3: kinds = MONO
        else:
            voices = rng.choice([0, 1, 1, 2, 3, 10])
            kinds = POLY + ['note'] * voices
        rc = rng.choice([0, 1, song_rows // 2, song_rows, song_rows, song_rows])
        cols = [[cell(rng, k) for _ in range(rc)] for k in kinds]
        pat = [b for c in cols for b in c]
        lines.append('%d %d %d %d %s' % (typ, voices, rc, len(pat), ' '.join(map(str, pat))))
    lines.append(str(song_rows))
    for r in range(song_rows):
        frames = rng.choice([3000, 20000, 88200, 5]) if long_mode else rng.choice([1, 2, 7, 8, 9, 64, 300, 441, 1000, 2000])
        mask = [1 if rng.random() < 0.85 else 0 for _ in range(ndev)]
        lines.append('%d %s' % (frames, ' '.join(map(str, mask))))
    open(out, 'w').write('\n'.join(lines) + '\n')
if __name__ == '__main__':
    UNIFORM = len(sys.argv) > 3 and sys.argv[3] == 'uniform'
    gen(int(sys.argv[1]), sys.argv[2], len(sys.argv) > 3 and sys.argv[3] == 'long')
