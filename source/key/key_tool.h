// velmora_profile_key: shows which profile key a key file holds, makes new
// key files, moves a key file to a new password, and makes new passwords.
#ifndef VELMORA_KEY_TOOL_H
#define VELMORA_KEY_TOOL_H

// One whole run: the command line in, the exit status out (0 success,
// 1 failure). The key check value goes to standard output as one line
// "Key check value: XXXXXX" (password prints nothing); each failure is one
// line on standard error.
int iProfileKeyMain(int argc, char* argv[]);

#endif
