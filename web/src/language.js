// Highlighting of the song language: comments, strings, the keywords of
// the song, channel, route, phrase and track statements, device kinds,
// notes, column names before '=' and numbers.
import { StreamLanguage } from '@codemirror/language';

const KEYWORDS = new Set(['song', 'bpm', 'rows_per_beat', 'song_rows', 'channel', 'route', 'phrase', 'track',
  'end', 'play', 'ramp']);
const NOTE = /^(?:[A-G][-#b]?\d|off\b)/;

export const zefLanguage = StreamLanguage.define({
  name: 'zef',
  startState: () => ({}),
  token(stream) {
    if (stream.eatSpace()) return null;
    if (stream.match('#')) { stream.skipToEnd(); return 'comment'; }
    if (stream.match(/^"(?:[^"\\]|\\.)*"?/)) return 'string';
    if (stream.match('->')) return 'operator';
    if (stream.match(/^\d+:/)) return 'labelName';
    if (stream.match(NOTE)) return 'atom';
    if (stream.match(/^[a-z_][a-z0-9_]*(?==)/i)) return 'propertyName';
    if (stream.match(/^x\d+\b/)) return 'number';
    if (stream.match(/^[a-z]+(?:-[a-z]+)+/)) return 'typeName';
    if (stream.match(/^[a-z_][a-z0-9_]*/i)) {
      return KEYWORDS.has(stream.current()) ? 'keyword' : 'variableName';
    }
    if (stream.match(/^-?\d+(?:\.\.-?\d+)?/)) return 'number';
    stream.next();
    return 'punctuation';
  },
  languageData: { commentTokens: { line: '#' } },
});
