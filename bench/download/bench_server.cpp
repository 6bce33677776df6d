// bench_server FILE PORT_FILE [--digest]: a minimal HTTP/1.1 server that answers every request
// with FILE (Content-Length, sendfile), optionally with its sha-256 Content-Digest. It writes
// its port to PORT_FILE, then serves one connection at a time until killed.
#include <cstdio>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Hashes the file in pieces of up to 1 MiB and returns the digest in base64. pread takes its own
// offset, so the descriptor's file position stays where it was. The buffer is static to keep it
// off the stack, which makes the function unfit for concurrent calls; main calls it at most once,
// before serving.
std::string sha256_base64(int fd, off_t size) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  static char buffer[1 << 20];
  for (off_t at = 0; at < size;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n <= 0) break;
    EVP_DigestUpdate(context, buffer, static_cast<std::size_t>(n));
    at += n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  // Base64 turns the 32 digest bytes into 44 characters plus a terminating zero, well within 128.
  unsigned char encoded[128];
  const int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
  return std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(n));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: bench_server FILE PORT_FILE [--digest]\n", stderr);
    return 2;
  }
  const int file = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  struct stat info;
  if (file < 0 || ::fstat(file, &info) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  // The head is built once and sent unchanged to every client, so the file must keep its size and
  // content while the server runs.
  std::string head = "HTTP/1.1 200 OK\r\ncontent-type: application/zip\r\ncontent-length: " +
                     std::to_string(info.st_size) + "\r\n";
  if (argc > 3 && std::strcmp(argv[3], "--digest") == 0)
    head += "content-digest: sha-256=:" + sha256_base64(file, info.st_size) + ":\r\n";
  head += "connection: close\r\n\r\n";

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port is left at 0, so the kernel assigns a free one; getsockname below then writes the
  // real port back into this address.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("listen");
    return 1;
  }
  // Written only after listen has succeeded, so a client that reads the port from the file can
  // connect at once.
  if (FILE* out = std::fopen(argv[2], "w")) {
    std::fprintf(out, "%d\n", ntohs(address.sin_port));
    std::fclose(out);
  }

  for (;;) {
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // Read up to the end of the request head; its content does not matter.
    std::string request;
    char buffer[4096];
    // The blank line may be split between two reads, so the search runs over everything received
    // so far. A client that closes early also ends the loop.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    if (::send(client, head.data(), head.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(head.size())) {
      // sendfile advances this offset and not the descriptor's position, so each connection starts
      // again at byte 0. One call may send less than asked, hence the loop; an error or a result
      // of 0 gives up on this client only.
      off_t offset = 0;
      while (offset < info.st_size)
        if (::sendfile(client, file, &offset, static_cast<std::size_t>(info.st_size - offset)) <= 0)
          break;
    }
    ::close(client);
  }
}
