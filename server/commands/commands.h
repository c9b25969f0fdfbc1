#pragma once

namespace netcheck::server {

// Each command gets the arguments after its name and returns the exit
// status: 0 done, 2 a bad option, file or table (one line on stderr).
int runServe(int argc, char** argv);
int runAddAdmin(int argc, char** argv);
int runAddToken(int argc, char** argv);
int runListAdmins(int argc, char** argv);
int runRemoveAdmin(int argc, char** argv);
int runRecountTotals(int argc, char** argv);
int runListTokens(int argc, char** argv);
int runRevokeToken(int argc, char** argv);
int runBindConfig(int argc, char** argv);
int runExplain(int argc, char** argv);

}  // namespace netcheck::server
