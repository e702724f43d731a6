// md_to_man: turns a reference page in Markdown into a manual page (man(7)
// macros), at build time, so that the manual says what the reference says.
//
//   md_to_man --name zef --section 1 --summary TEXT --source "zef 0.1.0"
//             --date YYYY-MM-DD [--synopsis LINE]... [--skip TITLE]... [--see-also TEXT]
//             INPUT OUTPUT
//
// It reads the subset of Markdown that the project's docs use: headings,
// paragraphs, fenced code, tables, "- " lists, definition lists (a line
// holding the term, then ": " and the text, continued by indented lines),
// `code`, **strong**, *emphasis*, [links](target) and HTML comments.
// The first heading (the page title) is replaced by NAME and SYNOPSIS.
// Level-2 headings that start with the program's name ("zef render") are
// gathered as subsections of one COMMANDS section; the others become sections
// of their own, and those named by --skip are left out with their content.
// SYNOPSIS lists the --synopsis lines, then the usage of each command: the
// "usage: " lines of a help text (the fenced block after a comment
// "<!-- NAME help: COMMAND -->", which the program prints as its --help and
// the page shows as it is), or else the first code block of the command's
// subsection.
// Anything else is read as paragraph text. What cannot be converted (a code
// block that is never closed, bytes that are not UTF-8) is an error: one
// message naming the line, exit status 1, and OUTPUT left as it was.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Options {
    std::string name;
    std::string section;
    std::string summary;
    std::string source;
    std::string date;
    std::vector<std::string> synopsis;
    std::vector<std::string> skip;
    std::string see_also;
    std::string input;
    std::string output;
};

struct ConvertError {
    size_t line;
    std::string message;
};

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

std::string trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// One UTF-8 character from text[i] on, as a roff escape (ASCII passes).
// Advances i past it; returns false for bytes that are not UTF-8.
bool escape_character(const std::string& text, size_t& i, std::string& out) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
        if (c == '\\') out += "\\e";
        else if (c == '-') out += "\\-";
        else out += static_cast<char>(c);
        ++i;
        return true;
    }
    int length = 0;
    unsigned long code = 0;
    if ((c & 0xE0) == 0xC0) length = 2, code = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) length = 3, code = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) length = 4, code = c & 0x07;
    else return false;
    if (i + length > text.size()) return false;
    for (int k = 1; k < length; ++k) {
        const unsigned char next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) return false;
        code = (code << 6) | (next & 0x3F);
    }
    i += length;
    switch (code) {
        case 0x2014: out += "\\(em"; break;
        case 0x2013: out += "\\(en"; break;
        case 0x2212: out += "\\-"; break;
        case 0x00D7: out += "\\(mu"; break;
        case 0x2192: out += "\\(->"; break;
        case 0x2264: out += "\\(<="; break;
        case 0x2265: out += "\\(>="; break;
        case 0x2018: out += "\\(oq"; break;
        case 0x2019: out += "\\(cq"; break;
        case 0x201C: out += "\\(lq"; break;
        case 0x201D: out += "\\(rq"; break;
        case 0x00A0: out += "\\~"; break;
        default: {
            char buffer[16];
            std::snprintf(buffer, sizeof buffer, "\\[u%04lX]", code);
            out += buffer;
        }
    }
    return true;
}

std::string escape(const std::string& text, size_t line) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        if (!escape_character(text, i, out)) throw ConvertError{line, "not UTF-8 text"};
    }
    return out;
}

// Inline Markdown of prose into roff: code spans in bold (literal text, as
// manual pages set it), strong in bold, emphasis in italics, links as their
// text (with the address when it leads off the page).
std::string inline_text(const std::string& text, size_t line) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '`') {
            const size_t end = text.find('`', i + 1);
            if (end != std::string::npos) {
                out += "\\fB" + escape(text.substr(i + 1, end - i - 1), line) + "\\fR";
                i = end + 1;
                continue;
            }
        } else if (c == '*' && i + 1 < text.size() && text[i + 1] == '*') {
            const size_t end = text.find("**", i + 2);
            if (end != std::string::npos && end > i + 2) {
                out += "\\fB" + inline_text(text.substr(i + 2, end - i - 2), line) + "\\fR";
                i = end + 2;
                continue;
            }
        } else if (c == '*' && i + 1 < text.size() && text[i + 1] != ' ') {
            const size_t end = text.find('*', i + 1);
            if (end != std::string::npos && text[end - 1] != ' ') {
                out += "\\fI" + inline_text(text.substr(i + 1, end - i - 1), line) + "\\fR";
                i = end + 1;
                continue;
            }
        } else if (c == '[') {
            const size_t close = text.find("](", i + 1);
            const size_t end = close == std::string::npos ? close : text.find(')', close + 2);
            if (end != std::string::npos && text.find('\n', i) > end) {
                const std::string label = text.substr(i + 1, close - i - 1);
                const std::string target = text.substr(close + 2, end - close - 2);
                out += inline_text(label, line);
                if (starts_with(target, "http://") || starts_with(target, "https://")) {
                    out += " <" + escape(target, line) + ">";
                }
                i = end + 1;
                continue;
            }
        }
        if (!escape_character(text, i, out)) throw ConvertError{line, "not UTF-8 text"};
    }
    return out;
}

// Text lines for roff: a line must not start with a control character or a
// blank (which would be read as a request or a break).
void write_text(std::ostream& out, const std::string& roff) {
    std::istringstream lines(roff);
    std::string line;
    while (std::getline(lines, line)) {
        line = trim(line);
        if (line.empty()) continue;
        if (line[0] == '.' || line[0] == '\'') out << "\\&";
        out << line << '\n';
    }
}

// A line of no-fill text (code, the synopsis), guarded the same way.
std::string verbatim_line(const std::string& roff) {
    return (roff.empty() || roff[0] == '.' || roff[0] == '\'' ? "\\&" : "") + roff;
}

std::string quoted(const std::string& roff) {
    std::string out = "\"";
    for (char c : roff) out += c == '"' ? std::string("\\(dq") : std::string(1, c);
    return out + "\"";
}

std::string upper(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::vector<std::string> table_cells(const std::string& row) {
    std::vector<std::string> cells;
    std::string cell;
    bool code = false;
    for (size_t i = 1; i < row.size(); ++i) {
        const char c = row[i];
        if (c == '`') code = !code;
        if (c == '|' && !code) {
            cells.push_back(trim(cell));
            cell.clear();
        } else {
            cell += c;
        }
    }
    if (!trim(cell).empty()) cells.push_back(trim(cell));
    return cells;
}

bool is_separator_row(const std::vector<std::string>& cells) {
    for (const std::string& cell : cells) {
        if (cell.empty() || cell.find_first_not_of("-: ") != std::string::npos) return false;
    }
    return !cells.empty();
}

bool is_definition_term(const std::vector<std::string>& lines, size_t i) {
    return i + 1 < lines.size() && !trim(lines[i]).empty() && starts_with(lines[i + 1], ": ");
}

// A line that starts a block of its own, ending a paragraph before it.
bool starts_block(const std::vector<std::string>& lines, size_t i) {
    const std::string& line = lines[i];
    return line.empty() || starts_with(line, "#") || starts_with(line, "```") || starts_with(line, "|") ||
           starts_with(line, "- ") || starts_with(line, "<!--") || line == "---" || is_definition_term(lines, i);
}

class Converter {
public:
    Converter(const Options& options, std::vector<std::string> lines) : options_(options), lines_(std::move(lines)) {
        for (const std::string& line : options.synopsis) synopsis_.push_back(verbatim_line(escape(line, 0)));
    }

    std::string run() {
        std::ostringstream body;
        convert_body(body);
        std::ostringstream page;
        page << ".\\\" Generated from " << options_.input.substr(options_.input.find_last_of('/') + 1)
             << " by md_to_man at build time; edit that file instead.\n";
        page << ".TH " << upper(options_.name) << ' ' << options_.section << ' ' << quoted(options_.date) << ' '
             << quoted(escape(options_.source, 0)) << ' ' << quoted("User Commands") << '\n';
        page << ".SH NAME\n" << escape(options_.name, 0) << " \\- " << escape(options_.summary, 0) << '\n';
        if (!synopsis_.empty()) {
            page << ".SH SYNOPSIS\n.nf\n";
            for (const std::string& line : synopsis_) page << line << '\n';
            page << ".fi\n";
        }
        page << body.str();
        if (!options_.see_also.empty()) {
            page << ".SH \"SEE ALSO\"\n";
            write_text(page, inline_text(options_.see_also, 0));
        }
        return page.str();
    }

private:
    void convert_body(std::ostream& out) {
        bool in_commands = false;
        bool in_command = false;
        bool synopsis_taken = false;
        size_t i = 0;
        while (i < lines_.size()) {
            const std::string& line = lines_[i];
            const size_t number = i + 1;
            if (line.empty() || line == "---") {
                ++i;
            } else if (starts_with(line, "<!--")) {
                help_block_next_ = starts_with(line, "<!-- " + options_.name + " help: ");
                while (i < lines_.size() && lines_[i].find("-->") == std::string::npos) ++i;
                if (i == lines_.size()) throw ConvertError{number, "HTML comment is never closed"};
                ++i;
            } else if (starts_with(line, "#")) {
                const size_t level = line.find_first_not_of('#');
                if (level == std::string::npos || line[level] != ' ') throw ConvertError{number, "heading without a title"};
                const std::string title = trim(line.substr(level));
                ++i;
                if (level == 1) continue;  // the page title: NAME stands for it
                if (level == 2 && is_skipped(title)) {
                    while (i < lines_.size() && !(starts_with(lines_[i], "## ") || starts_with(lines_[i], "# "))) ++i;
                    continue;
                }
                if (level == 2 && starts_with(title, options_.name + " ")) {
                    if (!in_commands) out << ".SH COMMANDS\n";
                    section_open_ = true;
                    after_heading_ = true;
                    in_commands = true;
                    in_command = true;
                    synopsis_taken = false;
                    out << ".SS " << quoted(inline_text(title, number)) << '\n';
                } else if (level == 2) {
                    in_commands = false;
                    in_command = false;
                    out << ".SH " << quoted(upper(inline_text(title, number))) << '\n';
                } else {
                    out << ".SS " << quoted(inline_text(title, number)) << '\n';
                }
                section_open_ = true;
                after_heading_ = true;
            } else if (starts_with(line, "```")) {
                std::vector<std::string> code;
                ++i;
                while (i < lines_.size() && !starts_with(lines_[i], "```")) code.push_back(lines_[i++]);
                if (i == lines_.size()) throw ConvertError{number, "code block is never closed"};
                ++i;
                // A help text is as wide as a terminal: it is not indented
                // further, as other code is.
                const bool help = help_block_next_;
                help_block_next_ = false;
                begin_block(out, ".PP");
                out << (help ? "" : ".RS 4\n") << ".nf\n";
                for (const std::string& code_line : code) {
                    const std::string roff = verbatim_line(escape(code_line, number));
                    out << roff << '\n';
                    if (help && starts_with(code_line, "usage: ")) {
                        synopsis_.push_back(verbatim_line(escape(code_line.substr(7), number)));
                    } else if (!help && in_command && !synopsis_taken) {
                        synopsis_.push_back(roff);
                    }
                }
                out << ".fi\n" << (help ? "" : ".RE\n");
                if (in_command) synopsis_taken = true;
            } else if (starts_with(line, "|")) {
                bool header = true;
                while (i < lines_.size() && starts_with(lines_[i], "|")) {
                    const std::vector<std::string> cells = table_cells(lines_[i]);
                    const size_t row_number = i + 1;
                    ++i;
                    // The header names the columns; as a list of tagged
                    // paragraphs the rows need no names.
                    if (header || is_separator_row(cells)) {
                        header = false;
                        continue;
                    }
                    if (cells.empty()) continue;
                    begin_block(out, ".TP");
                    write_text(out, inline_text(cells[0], row_number));
                    std::string rest;
                    for (size_t k = 1; k < cells.size(); ++k) rest += (k > 1 ? "; " : "") + cells[k];
                    write_text(out, inline_text(rest.empty() ? " " : rest, row_number));
                }
            } else if (is_definition_term(lines_, i)) {
                begin_block(out, ".TP");
                write_text(out, inline_text(line, number));
                std::string text = lines_[i + 1].substr(2);
                i += 2;
                while (i < lines_.size() && starts_with(lines_[i], "  ")) text += '\n' + lines_[i++];
                write_text(out, inline_text(text, number));
            } else if (starts_with(line, "- ")) {
                std::string text = line.substr(2);
                ++i;
                while (i < lines_.size() && starts_with(lines_[i], "  ")) text += '\n' + lines_[i++];
                begin_block(out, ".IP \\(bu 2");
                write_text(out, inline_text(text, number));
            } else {
                std::string text = line;
                ++i;
                while (i < lines_.size() && !starts_block(lines_, i)) text += '\n' + lines_[i++];
                begin_block(out, ".PP");
                write_text(out, inline_text(text, number));
            }
        }
    }

    // The macro that starts a block: text before any heading is the
    // description, and a heading already starts a paragraph.
    void begin_block(std::ostream& out, const char* macro) {
        if (!section_open_) {
            out << ".SH DESCRIPTION\n";
            section_open_ = true;
            after_heading_ = true;
        }
        if (!(after_heading_ && std::string(macro) == ".PP")) out << macro << '\n';
        after_heading_ = false;
    }

    bool is_skipped(const std::string& title) const {
        for (const std::string& skipped : options_.skip) {
            if (title == skipped) return true;
        }
        return false;
    }

    const Options& options_;
    std::vector<std::string> lines_;
    std::vector<std::string> synopsis_;
    bool section_open_ = false;
    bool after_heading_ = false;
    bool help_block_next_ = false;  // the next fenced block is a help text
};

int usage(const char* message) {
    std::fprintf(stderr, "md_to_man: error: %s\n", message);
    std::fprintf(stderr,
                 "usage: md_to_man --name NAME --section N --summary TEXT --source TEXT --date DATE\n"
                 "                 [--synopsis LINE]... [--skip TITLE]... [--see-also TEXT] INPUT OUTPUT\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        std::string* value = nullptr;
        if (arg == "--name") value = &options.name;
        else if (arg == "--section") value = &options.section;
        else if (arg == "--summary") value = &options.summary;
        else if (arg == "--source") value = &options.source;
        else if (arg == "--date") value = &options.date;
        else if (arg == "--see-also") value = &options.see_also;
        else if (arg == "--skip" || arg == "--synopsis") {
            if (++i == argc) return usage(("option '" + arg + "' needs a value").c_str());
            (arg == "--skip" ? options.skip : options.synopsis).push_back(argv[i]);
            continue;
        } else if (starts_with(arg, "--")) {
            return usage(("unknown option '" + arg + "'").c_str());
        } else {
            files.push_back(arg);
            continue;
        }
        if (++i == argc) return usage(("option '" + arg + "' needs a value").c_str());
        *value = argv[i];
    }
    if (files.size() != 2) return usage("give one INPUT and one OUTPUT");
    if (options.name.empty() || options.section.empty() || options.summary.empty()) {
        return usage("--name, --section and --summary are required");
    }
    options.input = files[0];
    options.output = files[1];

    std::ifstream input(options.input, std::ios::binary);
    if (!input) {
        std::fprintf(stderr, "md_to_man: %s: error: cannot read it\n", options.input.c_str());
        return 1;
    }
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(input, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }

    std::string page;
    try {
        page = Converter(options, std::move(lines)).run();
    } catch (const ConvertError& error) {
        std::fprintf(stderr, "md_to_man: %s:%zu: error: %s\n", options.input.c_str(), error.line, error.message.c_str());
        return 1;
    }

    // Written beside OUTPUT and renamed over it when complete.
    const std::string temporary = options.output + ".tmp";
    {
        std::ofstream output(temporary, std::ios::binary | std::ios::trunc);
        output << page;
        output.close();
        if (!output) {
            std::remove(temporary.c_str());
            std::fprintf(stderr, "md_to_man: %s: error: cannot write it\n", options.output.c_str());
            return 1;
        }
    }
    if (std::rename(temporary.c_str(), options.output.c_str()) != 0) {
        std::remove(temporary.c_str());
        std::fprintf(stderr, "md_to_man: %s: error: cannot write it\n", options.output.c_str());
        return 1;
    }
    return 0;
}
