#pragma once
// Command-line switches and the number readers under them.
//
// A program describes its switches in a table of ArgDescriptor records (one
// letter each, case-sensitive, with a type, a target variable and a help
// text). getargs walks the argument vector: an argument that begins with '-'
// holds one or more switch letters ("-ab", "-n:5", "-sname"); every other
// argument is moved down to the front of argv, in its first order. A letter
// missing from the table is the one error: it prints "Illegal argument" and
// the usage listing to standard error and then ends the process with exit
// code 1 or returns -1, as the caller chose.
//
// Numbers are read as far as they go and never fail: decimal, "0x"
// hexadecimal or leading-'0' octal; ParseInt wraps at 32 bits, ParseU64 at
// 64 bits.
//
// Threads: getargs writes the targets and argv without a lock; call it from
// one thread (in practice once, at start-up).

#include <cstdint>
#include <string>

// Type codes of ArgDescriptor::type, and the type of the target each needs.
enum ArgType {
    ARG_INT = 0,        // int; "[:]<num>"
    ARG_BOOL = 1,       // bool; the switch sets it to true
    ARG_CHAR = 2,       // char; the character after the letter
    ARG_STRING = 3,     // char*; points at the rest of the argument "[:]<str>"
    ARG_FLOAT = 4,      // double; "[:]<flt>"
    ARG_STD_STRING = 5, // std::string; "[:]<str>"
    ARG_U64 = 6,        // uint64_t; "[:]<num>"
    ARG_COMMENT = 7,    // no target; a comment line of the listing
};

struct ArgDescriptor {
    char letter;
    int type;
    void* target;
    const char* help;
};

// Parses argv[1..argc-1]. Returns the new argument count (1 + the arguments
// that are not switches, now in argv[1] onward), or -1 after an unknown
// letter when exitOnError is false.
int getargs(int argc, char** argv, const ArgDescriptor* table, int count, bool exitOnError);
// Stores the value of the switch whose letter `text` points at; returns
// where the scan of the same argument goes on.
char* getarg(const ArgDescriptor& descriptor, char* text);
// The first descriptor (not a comment) with this letter; null when none.
const ArgDescriptor* FindArg(const ArgDescriptor* table, char letter, int count);
// Writes the usage listing, with each target's current value, to standard
// error.
void PrintArgUsage(const ArgDescriptor* table, int count);

// Read a number at *cursor and leave the cursor after the last character
// used. Leading spaces, tabs and line feeds are skipped; ParseInt also takes
// one '-'.
int32_t ParseInt(const char** cursor);
uint64_t ParseU64(const char** cursor);
