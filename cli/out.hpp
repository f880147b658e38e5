// Standard output and standard error of the tool. Each call writes whole lines with one
// system call, so lines of different tasks never mix.
//
// Whatever a command prints may hold text from a unit or a module, and a command added later may
// forget to escape it; so every character a terminal acts on (controls other than tab and line
// feed, bidirectional overrides) is written out as \u{hex} here, and bytes that are not UTF-8 as
// U+FFFD, as client::printable writes them. Only `document` writes bytes as they are.
//
// When the reader of standard output has gone away (a closed pipe, `kavrel ... | head`), the
// program ends at once and quietly with status 1: nobody is left to read a report, and dying of
// SIGPIPE would look like a crash. Any other failure to write ends it with status 1 and one line
// on standard error.
#pragma once

#include <string_view>

namespace kavrel::client::xpico {
class Document;
}

namespace kavrel::cli::out {

// Turns SIGPIPE off for the process, so that a closed pipe is a write error we can handle.
void ignore_sigpipe();

// Writes the text to standard output.
void write(std::string_view text);
// Writes the text and a line end.
void line(std::string_view text);
// Writes the text to standard error; failures there are ignored.
void error(std::string_view text);

// Writes a Wi-Fi module's document and a line end: its bytes as the module sent them, in the
// encoding it declares (ISO-8859-1 among them), which the client has checked to hold nothing a
// terminal acts on in that encoding (its carriage returns aside). The document written is the
// module's own.
void document(const client::xpico::Document& document);

}  // namespace kavrel::cli::out
