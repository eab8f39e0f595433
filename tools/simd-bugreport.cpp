// simd-bugreport: reports the processor as the Orc code generator sees it, and checks that the
// code generated for it computes what Orc's emulation computes.
// orc.h declares orc_version_string outside its C linkage block; it comes first, before the
// other headers include it.
extern "C" {
#include <orc/orc.h>
}
#include <orc-test/orctest.h>
#include <orc/orcparse.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifndef SIMD_BUGREPORT_CONTACT
// A build can define its own contact text; it is passed to a %s in main, so it must be a C string.
#define SIMD_BUGREPORT_CONTACT "bugs@morwen.example"
#endif

namespace {

// Set by check on a failed comparison and read by main at the end for the exit status. Nothing
// sets it back to false, so one failure marks the whole run.
bool errors = false;

void print_usage() {
  static const char *const lines[] = {
      "Usage:\n",
      "  simd-bugreport [file.orc]\n",
      "\n",
      "Options:\n",
      "  --help                    Show help options\n",
      "  --verbose                 Increase debugging messages\n",
      "\n",
      "Environment Variables:\n",
      "  ORC_DEBUG=<LEVEL>         Set debugging level\n",
      "  ORC_CODE=[KEYWORDS,...]   Modify code generation\n",
      "    General keywords:\n",
      "      backup     Always use backup function\n",
      "      debug      Generate debuggable code (useful for backtraces on i386)\n",
      "    SSE keywords:\n",
      "      -sse2      Disable SSE2\n",
      "      -sse3      Disable SSE3\n",
      "      -ssse3     Disable SSEE3\n",
      "      -sse41     Disable SSE4.1\n",
      "      -sse42     Disable SSE4.2\n",
      "      -sse4a     Disable SSE4a\n",
      "      -sse5      Disable SSE5\n",
      "      -avx2      Disable AVX2\n",
      "\n",
  };
  for (const char *line : lines)
    std::printf("%s", line);
}

// Relies on orc_init having run, as main sees to. The report is printed ahead of the tests, so the
// output names the processor and backend even when a test fails later.
void report_processor() {
  std::printf("Orc %s - integrated testing tool\n", orc_version_string());
  OrcTarget *target = orc_target_get_default();
  std::printf("Active backend: %s\n", orc_target_get_name(target));
  // The sizes start at 0, so a level that is not filled in prints as 0 instead of an undefined
  // number.
  int l1 = 0, l2 = 0, l3 = 0;
  orc_get_data_cache_sizes(&l1, &l2, &l3);
  std::printf("L1 cache: %d\n", l1);
  std::printf("L2 cache: %d\n", l2);
  std::printf("L3 cache: %d\n", l3);
  int family = 0, model = 0, stepping = 0;
  orc_get_cpu_family_model_stepping(&family, &model, &stepping);
  std::printf("Family/Model/Stepping: %d/%d/%d\n", family, model, stepping);
  std::printf("CPU name: %s\n", orc_get_cpu_name());
  std::printf("Compiler options: ");
  const unsigned flags = orc_target_get_default_flags(target);
  for (int bit = 0; bit < 32; ++bit) {
    // The shifted 1 is unsigned because bit 31 does not fit a signed int. Flags of 5, for example,
    // print the names of bits 0 and 2.
    if (flags & (1u << bit))
      std::printf("%s ", orc_target_get_flag_name(target, bit));
  }
  std::printf("\n");
}

// Compares the program's generated code with the emulation; an indeterminate result passes.
void check(OrcProgram *p, int flags, const std::string &failure_line) {
  if (orc_test_compare_output_full(p, flags) == ORC_TEST_FAILED) {
    std::printf("%s", failure_line.c_str());
    // The failure is noted and the run goes on, so a single run lists the failures of the other
    // opcodes and shapes too.
    errors = true;
  }
}

// One floating-point side, source or destination, is enough to have the comparison treat the data
// as floating point. A conversion from float to integer therefore counts as well.
int test_flags(const OrcStaticOpcode &op) {
  return (op.flags & (ORC_STATIC_OPCODE_FLOAT_SRC | ORC_STATIC_OPCODE_FLOAT_DEST)) ? ORC_TEST_FLAGS_FLOAT : 0;
}

// "d1" (an accumulator for accumulating opcodes) and "d2" when the opcode has a second destination.
void add_destinations(OrcProgram *p, const OrcStaticOpcode &op, std::vector<const char *> &vars) {
  // An accumulating opcode sums over the whole run into a single variable, so its result cannot be
  // declared as a destination array. The names are added to vars in operand order, destinations
  // first, which test_second_operand depends on.
  if (op.flags & ORC_STATIC_OPCODE_ACCUMULATOR) {
    orc_program_add_accumulator(p, op.dest_size[0], "d1");
  } else {
    orc_program_add_destination(p, op.dest_size[0], "d1");
  }
  vars.push_back("d1");
  if (op.dest_size[1]) {
    orc_program_add_destination(p, op.dest_size[1], "d2");
    vars.push_back("d2");
  }
}

// The enumerators' order is also the index into the prefix and label tables of test_source; adding
// or moving one means changing both tables in step.
enum class SourceShape { Plain, TwoD, ConstantN, ConstantN2D };

void test_source(const OrcStaticOpcode &op, SourceShape shape) {
  // Scalar opcodes, such as shifts, take their second operand as one value for the whole run, not
  // as an array. Where they have such an operand, test_second_operand covers them with a constant
  // and a parameter.
  if (op.flags & ORC_STATIC_OPCODE_SCALAR)
    return;
  static const char *const prefixes[] = {"test_s_", "test_s_2d_", "test_s_const_n_", "test_s_const_n_2d_"};
  static const char *const labels[] = {"src", "src_2d", "src_const_n", "src_const_n_2d"};
  const int k = static_cast<int>(shape);
  OrcProgram *p = orc_program_new();
  orc_program_set_name(p, (std::string(prefixes[k]) + op.name).c_str());
  if (shape == SourceShape::TwoD || shape == SourceShape::ConstantN2D)
    orc_program_set_2d(p);
  // Fixes the element count at 8, which lets the code generator build for a known length instead
  // of a general loop.
  if (shape == SourceShape::ConstantN || shape == SourceShape::ConstantN2D)
    orc_program_set_constant_n(p, 8);
  std::vector<const char *> vars;
  add_destinations(p, op, vars);
  orc_program_add_source(p, op.src_size[0], "s1");
  if (op.src_size[1])
    orc_program_add_source(p, op.src_size[1], "s2");
  // Opcodes with two destinations are written with both of them and one source. The others name
  // one destination and one or two sources, with null in the place of a missing second source.
  if (op.dest_size[1]) {
    orc_program_append_str(p, op.name, "d1", "d2", "s1");
  } else {
    orc_program_append_str(p, op.name, "d1", "s1", op.src_size[1] ? "s2" : nullptr);
  }
  // The label tells the shapes apart: a failing addb in two dimensions prints "FAIL: addb src_2d".
  check(p, test_flags(op), std::string("FAIL: ") + op.name + " " + labels[k] + "\n");
  orc_program_free(p);
}

// The second (and third) source as constants of value 1, or as parameters.
void test_second_operand(const OrcStaticOpcode &op, bool parameter) {
  // An opcode with a single source has no operand to replace by a constant or parameter.
  if (!op.src_size[1])
    return;
  OrcProgram *p = orc_program_new();
  orc_program_set_name(p, (std::string(parameter ? "test_p_" : "test_const_") + op.name).c_str());
  std::vector<const char *> vars;
  add_destinations(p, op, vars);
  orc_program_add_source(p, op.src_size[0], "s1");
  vars.push_back("s1");
  const char *names[2] = {parameter ? "p1" : "c1", parameter ? "p2" : "c2"};
  // Operands 2 and 3 sit at src_size[1] and src_size[2], and a size of 0 ends the list. Sizes {2,
  // 2, 0} declare just c1 or p1, with a size of 2 bytes.
  for (int i = 0; i < 2; ++i) {
    const int size = op.src_size[1 + i];
    if (!size)
      break;
    if (parameter) {
      orc_program_add_parameter(p, size, names[i]);
    } else {
      orc_program_add_constant(p, size, 1, names[i]);
    }
    vars.push_back(names[i]);
  }
  // Pads the operand list with nulls so that the four slots can be indexed below. An opcode with
  // one destination and two sources goes from d1, s1, c1 to d1, s1, c1, null.
  vars.resize(4, nullptr);
  orc_program_append_str_2(p, op.name, 0, vars[0], vars[1], vars[2], vars[3]);
  check(p, test_flags(op), std::string("FAIL: ") + op.name + (parameter ? " param\n" : " const\n"));
  orc_program_free(p);
}

// Checks that an opcode still works when it overwrites its first source. That needs equal element
// sizes on both sides, so widening and narrowing opcodes drop out, as do accumulating and scalar
// ones.
void test_inplace(const OrcStaticOpcode &op) {
  if (op.src_size[0] != op.dest_size[0])
    return;
  if (op.flags & (ORC_STATIC_OPCODE_ACCUMULATOR | ORC_STATIC_OPCODE_SCALAR))
    return;
  OrcProgram *p = orc_program_new();
  orc_program_set_name(p, (std::string("test_inplace_") + op.name).c_str());
  orc_program_add_destination(p, op.dest_size[0], "d1");
  if (op.src_size[1])
    orc_program_add_source(p, op.src_size[0], "s2");
  // Naming d1 twice is what makes the operation run in place: it is both the result and the first
  // source.
  orc_program_append_str(p, op.name, "d1", "d1", op.src_size[1] ? "s2" : nullptr);
  check(p, test_flags(op), std::string("FAIL: ") + op.name + " inplace\n");
  orc_program_free(p);
}

void test_opcodes() {
  std::printf("Opcode test:\n");
  OrcOpcodeSet *set = orc_opcode_set_get("sys");
  if (!set)
    return;
  // Runs one kind of test over the whole opcode set before the next kind starts, so failures in
  // the output are grouped by kind, not by opcode.
  auto each = [set](auto &&fn) {
    for (int i = 0; i < set->n_opcodes; ++i)
      fn(set->opcodes[i]);
  };
  each([](const OrcStaticOpcode &op) { test_source(op, SourceShape::Plain); });
  each([](const OrcStaticOpcode &op) { test_second_operand(op, false); });
  each([](const OrcStaticOpcode &op) { test_second_operand(op, true); });
  each([](const OrcStaticOpcode &op) { test_inplace(op); });
  each([](const OrcStaticOpcode &op) { test_source(op, SourceShape::TwoD); });
  each([](const OrcStaticOpcode &op) { test_source(op, SourceShape::ConstantN); });
  each([](const OrcStaticOpcode &op) { test_source(op, SourceShape::ConstantN2D); });
}

// Only a regular file is read: a directory has no size to read, and opening a FIFO would wait
// for a writer that may never come.
bool read_file(const char *path, std::string &out) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return false;
  struct stat st;
  // The check is made on the open descriptor, not on the path, so the file examined is the same
  // one that is read below.
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    // A read may return fewer bytes than asked for, so the loop goes on until the size from fstat
    // is reached. An empty file skips the loop and succeeds with an empty string.
    while (ok && done < out.size()) {
      const ssize_t n = read(fd, out.data() + done, out.size() - done);
      // A signal that interrupts the read is no failure; the same range is asked for again.
      if (n < 0 && errno == EINTR)
        continue;
      // A result of 0 before the full size means the file became shorter in the meantime, and that
      // fails just like a read error.
      ok = n > 0;
      if (ok)
        done += static_cast<std::size_t>(n);
    }
  }
  close(fd);
  return ok;
}

// The return value covers only reading and parsing. A program whose comparison fails still gives 0
// here and is recorded in errors, so main has to look at both.
int test_file(const char *path) {
  std::string code;
  if (!read_file(path, code)) {
    std::printf("simd-bugreport: could not read file %s\n", path);
    return 1;
  }
  std::printf("Parsing %s\n", path);
  // Text after a zero byte would never reach the parser, so such a file is not taken as source.
  if (code.find('\0') != std::string::npos) {
    std::printf("simd-bugreport: %s is not Orc source: it holds a zero byte\n", path);
    return 1;
  }
  OrcProgram **programs = nullptr;
  char *log = nullptr;
  // The parser hands over the array, the programs in it and the log, and this function releases
  // the three. The source must end in a zero byte, which c_str provides.
  const int n = orc_parse_full(code.c_str(), &programs, &log);
  // A program with a parse error is incomplete; comparing it would test something else.
  const bool parsed = log == nullptr || log[0] == '\0';
  if (!parsed)
    std::printf("simd-bugreport: could not parse file %s:\n%s", path, log);
  // The loop runs after a parse error too, because the programs already built still have to be
  // freed; just the comparison is left out.
  for (int i = 0; i < n; ++i) {
    if (parsed)
      check(programs[i], 0, std::string("FAIL: ") + orc_program_get_name(programs[i]) + "\n");
    orc_program_free(programs[i]);
  }
  std::free(programs);
  std::free(log);
  return parsed ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
  // Both set-up calls come before the arguments are read, since --verbose already changes Orc's
  // debugging level.
  orc_init();
  orc_test_init();

  const char *file = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      print_usage();
      return 0;
    }
    // The usage text promises --verbose: each one raises Orc's debugging level, instead of
    // being taken for a file name.
    if (std::strcmp(argv[i], "--verbose") == 0) {
      orc_debug_set_level(orc_debug_get_level() + 1);
      continue;
    }
    // If several names are given, the last one is used. With none, file stays null and the
    // built-in opcodes are tested.
    file = argv[i];
  }

  report_processor();
  if (file) {
    // A file that cannot be read or parsed ends the run with status 1 before the summary;
    // test_file has already printed the reason.
    if (test_file(file) != 0)
      return 1;
  } else {
    test_opcodes();
  }
  // The exit status follows the comparisons, so a script can tell a failed run without reading the
  // text.
  if (errors) {
    std::printf("Errors detected.  Please send entire output to %s.\n", SIMD_BUGREPORT_CONTACT);
    return 1;
  }
  std::printf("No errors detected.\n");
  return 0;
}
