// The default import template, written as song source.
#include "midi/default_template.h"

namespace zef::midi {

// Holds a whole song as one raw string: settings, channels, routes, then a track for each channel
// that sets its patch at row 0. The drum tracks also trigger a hit there, while bass, lead and
// chords carry settings but no notes. Cymbals and hats pass through hatfilter into drumbus, where
// the other drums join them; drumbus, the synths and the echo and room effects meet in glue, the
// one channel routed to master. Routes and tracks refer to channels by name, so renaming a channel
// means changing each of those places too. The zefs delimiter lets quotes and parentheses stand
// unescaped in the text.
const char* const DEFAULT_TEMPLATE = R"zefs(# The default template of 'zef import': a patch for every kind of part.
# An imported track takes the channel of its name, or a copy of the patch
# of its kind (drum group, bass, lead or chords) with these routes.
song "Imported"
bpm 120
rows_per_beat 4

channel master    master-track
channel kick      drum-synth
channel snare     drum-synth
channel clap      drum-synth
channel hats      drum-synth
channel ohat      drum-synth
channel crash     drum-synth
channel ride      drum-synth
channel tom_low   drum-synth
channel tom_mid   drum-synth
channel tom_high  drum-synth
channel perc      drum-synth
channel bass      mono-synth
channel lead      poly-synth  voices=1
channel chords    poly-synth  voices=3
channel hatfilter resonant-filter
channel drumbus   compressor
channel echo      stereo-delay
channel room      reverb
channel glue      compressor

route kick      -> drumbus
route snare     -> drumbus  220
route snare     -> room     50
route clap      -> drumbus  200
route clap      -> room     70
route hats      -> hatfilter
route ohat      -> hatfilter 200
route crash     -> hatfilter 170
route ride      -> hatfilter 150
route hatfilter -> drumbus
route tom_low   -> drumbus  220
route tom_mid   -> drumbus  220
route tom_high  -> drumbus  220
route tom_low   -> room     40
route tom_mid   -> room     40
route tom_high  -> room     40
route perc      -> drumbus  170
route perc      -> room     60
route drumbus   -> glue
route bass      -> glue     230
route lead      -> glue     200
route lead      -> echo     110
route chords    -> glue     150
route chords    -> room     120
route echo      -> room     90
route echo      -> glue     120
route room      -> glue     140
route glue      -> master

track master
  0: volume=223
end

# Drums: each track's row 0 is a hit at full velocity.
track kick
  0: tone_sweep_pitch=0 tone_pitch=5 tone_sweep_time=22 tone_sweep_shape=200
  0: tone_decay_time=43 tone_decay_shape=90
  0: blend_pitch=60 blend_mix=170 blend_sweep_time=7 blend_sweep_shape=200 blend_decay_time=5 blend_decay_shape=200
  0: tone_trigger=200 blend_trigger=100
end

track snare
  0: blend_pitch=20 blend_mix=80 blend_sweep_time=60 blend_sweep_shape=160
  0: blend_decay_time=45 blend_decay_shape=120 noise_decay_time=35 noise_decay_shape=200
  0: blend_trigger=180 noise_trigger=80
end

track clap
  0: blend_pitch=45 blend_mix=25 blend_sweep_time=12 blend_sweep_shape=120
  0: blend_decay_time=14 blend_decay_shape=170 noise_decay_time=28 noise_decay_shape=150
  0: blend_trigger=110 noise_trigger=130
end

track hats
  0: noise_decay_time=9 noise_decay_shape=230
  0: noise_trigger=110
end

track ohat
  0: noise_decay_time=40 noise_decay_shape=180
  0: noise_trigger=90
end

track crash
  0: noise_decay_time=230 noise_decay_shape=60
  0: noise_trigger=120
end

track ride
  0: blend_pitch=180 blend_mix=90 blend_sweep_time=254 blend_sweep_shape=0
  0: blend_decay_time=90 blend_decay_shape=200 noise_decay_time=110 noise_decay_shape=210
  0: blend_trigger=45 noise_trigger=60
end

track tom_low
  0: tone_sweep_pitch=2 tone_pitch=4 tone_sweep_time=40 tone_sweep_shape=150
  0: tone_decay_time=80 tone_decay_shape=120
  0: tone_trigger=190
end

track tom_mid
  0: tone_sweep_pitch=3 tone_pitch=6 tone_sweep_time=36 tone_sweep_shape=150
  0: tone_decay_time=70 tone_decay_shape=120
  0: tone_trigger=180
end

track tom_high
  0: tone_sweep_pitch=4 tone_pitch=8 tone_sweep_time=32 tone_sweep_shape=150
  0: tone_decay_time=60 tone_decay_shape=120
  0: tone_trigger=170
end

track perc
  0: tone_sweep_pitch=30 tone_pitch=30 tone_sweep_time=10 tone_sweep_shape=0
  0: tone_decay_time=14 tone_decay_shape=150 noise_decay_time=6 noise_decay_shape=200
  0: tone_trigger=110 noise_trigger=40
end

# Bass, lead and chords.
track bass
  0: wave1=saw wave2=square volume1=254 volume2=170 detune=128
  0: filter_mode=low-pass cutoff=30 resonance=60 sweep_time=30 sweep_depth=14
end

track lead
  0: pitch=128 wave1=saw wave2=triangle volume1=230 volume2=190 detune=137
  0: attack=2 decay=30 sustain=180 hold=254 release=20
  0: filter_mode=low-pass cutoff=150 resonance=40 sweep_time=40 sweep_shape=200 sweep_depth=30
end

track chords
  0: pitch=128 wave1=saw wave2=saw volume1=140 volume2=140 detune=140
  0: attack=6 decay=60 sustain=170 hold=254 release=40
  0: filter_mode=low-pass cutoff=110 resonance=40 sweep_time=0 sweep_shape=0 sweep_depth=0
end

# The master chain.
track hatfilter
  0: mode=high-pass cutoff=105 resonance=30
end

track drumbus
  0: threshold=170 ratio=3 gain=13
end

track echo
  0: dry_left=0 dry_right=0 wet_left=100 wet_right=100
  0: length_left=46 length_right=62 spare6=0 spare7=0 feedback_left=100 feedback_right=100
end

track room
  0: dry=0 wet=30 feedback=200 tail_mix=220 spare=0
end

track glue
  0: threshold=232 ratio=2 gain=9
end
)zefs";

}  // namespace zef::midi
