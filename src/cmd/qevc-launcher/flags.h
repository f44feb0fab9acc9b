// The command line of the program: single-dash flags in the usual form.
//
// A flag is "-name" or "--name"; its value follows as the next argument or after "=" ("-key K",
// "-key=K"); a boolean flag alone means true and takes a value only after "=" ("-dry-run=false").
// Parsing stops at the first argument that is not a flag ("-" alone is none) or after "--"; what
// follows is left over. "-h" and "-help" ask for the flag list unless they are defined.
//
// Errors read as the usual parser says them: "flag provided but not defined: -x",
// "flag needs an argument: -key", "invalid value \"abc\" for flag -qevs-port: parse error",
// "invalid boolean value \"x\" for -dry-run: parse error", "bad flag syntax: -=x".
//
// A FlagSet belongs to one task; the targets must outlive it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qev::cmd::qevc_launcher {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Each target is set to its default at once.
  void String(const std::string& name, std::string* target, const std::string& def,
              const std::string& usage);
  void Int(const std::string& name, int* target, int def, const std::string& usage);
  void Bool(const std::string& name, bool* target, bool def, const std::string& usage);

  enum class Outcome { kOk, kHelp, kError };
  struct ParseResult {
    Outcome outcome = Outcome::kOk;
    std::string message;            // the error, for kError
    std::vector<std::string> rest;  // the arguments after the flags
  };
  ParseResult Parse(const std::vector<std::string>& args);

  // "Usage of <program>:" and one entry per flag, in the order they were defined.
  std::string Usage() const;

 private:
  enum class Kind { kString, kInt, kBool };
  struct Flag {
    std::string name;
    Kind kind;
    void* target;
    std::string def;  // the default in text form
    std::string usage;
  };
  const Flag* Find(const std::string& name) const;
  // Sets the flag from text; false when the text does not parse.
  static bool Set(const Flag& flag, const std::string& value);

  std::string program_;
  std::vector<Flag> flags_;
};

}  // namespace qev::cmd::qevc_launcher
