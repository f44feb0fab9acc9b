// The console and desktop facilities of the launcher's platform: standard input and output, the
// terminal mode for reading single keys, the interrupt and terminate signals, the clipboard, the
// default browser, and the folders where the launcher's settings file may lie.
//
// Two variants stand behind this header: the POSIX one (*_posix.cpp) and the Windows one
// (*_win.cpp); the pure text helpers of text.h serve both.
//   - `IsConsole`: standard input is a terminal (isatty on POSIX; on Windows a console, whose
//     mode GetConsoleMode reads). /dev/null and NUL, character devices as they are, are not.
//   - `EnableTerminal`: keys arrive one by one, without Enter and without echo, while Ctrl+C
//     stays an interrupt. POSIX: termios without canonical input, echo and XON/XOFF flow control
//     (so a stray Ctrl+S cannot stall the output), signals kept. Windows: the console modes.
//   - `CopyToClipboard`: POSIX: wl-copy (with a Wayland display), xclip or xsel (with an X
//     display), else the terminal's OSC 52 sequence when standard output is a terminal. Windows:
//     the clipboard calls with CF_UNICODETEXT.
//   - `OpenExternalURL`: starts the desktop's opener (xdg-open; rundll32 with
//     "url.dll,FileProtocolHandler" on Windows) with the address as one argument, never through
//     a shell, and returns without waiting; the child is reaped on POSIX.
//
// Every function is safe from any number of tasks at once. The interrupt channel and the
// standard streams live for the whole process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/io.h"

namespace qev::platform::console {

// The clipboard errors; other failures are the system's own errors.
inline const base::Error kErrClipboardBusy = base::NewError("clipboard is busy");
inline const base::Error kErrClipboardClear = base::NewError("cannot clear clipboard");
inline const base::Error kErrClipboardAlloc = base::NewError("cannot allocate clipboard memory");
inline const base::Error kErrClipboardLock = base::NewError("cannot lock clipboard memory");
inline const base::Error kErrClipboardWrite = base::NewError("cannot write clipboard");
// A text with a zero character, which no clipboard can hold.
inline const base::Error kErrInvalidArgument = base::NewError("invalid argument");

// True when standard input is a terminal (a console on Windows).
bool IsConsole();

// Switches the console to key-at-a-time input (see above) and returns the function that puts
// the saved modes back. Streams that are not consoles are left alone; the restore function is
// never empty and may be called once.
std::function<void()> EnableTerminal();

// Puts `text` on the clipboard. A text holding a zero character fails with
// kErrInvalidArgument before the clipboard is touched.
base::Error CopyToClipboard(std::string_view text);

// Opens `url` in the default browser; fails with "cannot open browser: %w" when the opener
// cannot be started.
base::Error OpenExternalURL(const std::string& url);

// Standard input, read as it arrives (end of input is kEOF).
base::IoResult ReadStdin(std::span<uint8_t> buf);

// Standard output and standard error, unbuffered: each Write goes out at once, in one call to
// the system where it can. On a Windows console the UTF-8 text is written as UTF-16, so that
// Thai and other non-ASCII text shows as it should.
std::shared_ptr<base::Writer> Stdout();
std::shared_ptr<base::Writer> Stderr();

// Starts watching the interrupt (Ctrl+C) and terminate signals and gives the channel,
// capacity 1, that receives one value per signal while it has room; later signals that find it
// full are dropped. From the first call on, these signals no longer end the process by
// themselves. Later calls give the same channel.
base::Chan<int> WatchShutdownSignals();

// The program's arguments after its name, as UTF-8. POSIX: `argv` as it is. Windows: split from
// the process's UTF-16 command line by the system's rules, since `argv` holds them in the ANSI
// code page, which cannot hold every text (a path in Thai, say); `argv` when the command line
// cannot be split.
std::vector<std::string> CommandLineArgs(int argc, char** argv);

// The path of the program's own file; empty when it cannot be known.
std::string ExecutablePath();

// The user's configuration folder (XDG_CONFIG_HOME or ~/.config on POSIX, %AppData% on
// Windows); empty when it cannot be known.
std::string UserConfigDir();

}  // namespace qev::platform::console
