// A login at the security service: prints the ticket in hex.
//   security_login HOST PORT USER      the password is the first line of standard input
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/ref.h"
#include "telnet/security_client.h"
#include "telnet/wipe.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  char password[256] = {};
  if (std::fgets(password, sizeof password, stdin) == nullptr) return 2;
  password[std::strcspn(password, "\r\n")] = '\0';

  auto client = ryMakeRef<rySecurity_Client>();
  client->Open(argv[1], std::atoi(argv[2]));
  client->Login(argv[3], password);  // the exchange runs by itself as the replies come in
  ryWipeBytes(password, sizeof password);
  if (client->WaitResult(5000) != 1) return 1;
  for (unsigned char byte : client->Ticket()) std::printf("%02x", byte);  // a copy of the 20-byte ticket
  std::printf("\n");
}  // the holder releases the client, which closes its connection
