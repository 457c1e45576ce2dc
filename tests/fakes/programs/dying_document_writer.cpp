// Another process that keeps settings in a configuration document and dies
// half way through rewriting it in place, next to a program it starts, so
// that one trace of this program (strace -f) records what both did:
//
//   fake_dying_document_writer CONTROL DOCUMENT HALF PROGRAM [ARGS]...
//
// Starts PROGRAM as its child (same environment) and prints "program PID",
// then follows the lines of CONTROL (a FIFO the test writes):
//   lock  opens DOCUMENT, waits for its exclusive lock and prints "locked";
//   cut   empties DOCUMENT in place, writes the bytes of the file HALF at its
//         start, syncs them, prints "half written" and dies by SIGKILL, which
//         takes the lock with it. PROGRAM runs on; the test ends it.
// Ends with 1 (and a line on standard error) when a step fails.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// One line of the control FIFO, read a byte at a time so that nothing of a
// later line is taken early; "" at its end.
std::string ReadLine(int fd) {
  std::string line;
  char c = 0;
  for (;;) {
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') return line;
    line += c;
  }
}

// Standard output without a buffer: the line is out before the next step.
void Say(const std::string& line) {
  const std::string text = line + "\n";
  (void)!write(STDOUT_FILENO, text.data(), text.size());
}

int Fail(const std::string& what) {
  fprintf(stderr, "%s: %s\n", what.c_str(), strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: %s CONTROL DOCUMENT HALF PROGRAM [ARGS]...\n", argv[0]);
    return 1;
  }
  const std::string document = argv[2];
  std::ifstream half_file(argv[3], std::ios::binary);
  if (!half_file) return Fail(std::string("cannot read ") + argv[3]);
  const std::string half((std::istreambuf_iterator<char>(half_file)), std::istreambuf_iterator<char>());

  const pid_t program = fork();
  if (program < 0) return Fail("fork");
  if (program == 0) {
    execv(argv[4], argv + 4);
    _exit(127);
  }
  Say("program " + std::to_string(program));

  const int control = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (control < 0) return Fail(std::string("cannot open ") + argv[1]);
  if (ReadLine(control) != "lock") return Fail("expected lock");
  const int fd = open(document.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 || flock(fd, LOCK_EX) != 0) return Fail("cannot lock " + document);
  Say("locked");
  if (ReadLine(control) != "cut") return Fail("expected cut");
  if (ftruncate(fd, 0) != 0 || pwrite(fd, half.data(), half.size(), 0) != static_cast<ssize_t>(half.size()) ||
      fsync(fd) != 0) {
    return Fail("cannot rewrite " + document);
  }
  Say("half written");
  kill(getpid(), SIGKILL);
  return 1;
}
