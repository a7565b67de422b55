// The converter works in "region/" and "world/" of the current directory, so a fuzz target
// that converts gets a private one of its own.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// Makes a new directory under $TMPDIR (or /tmp) named after a_Target, holding "region/" and
// "world/", and enters it; exits when it cannot.
inline void EnterPrivateSaveDir(const char* a_Target)
{
    const char* Base = getenv("TMPDIR");
    std::string Template =
        std::string((Base != nullptr) ? Base : "/tmp") + "/" + a_Target + ".XXXXXX";
    if ((mkdtemp(&Template[0]) == nullptr) || (chdir(Template.c_str()) != 0) ||
        (mkdir("region", 0755) != 0) || (mkdir("world", 0755) != 0))
    {
        fprintf(stderr, "%s: ", a_Target);
        perror("cannot set up a working directory");
        exit(1);
    }
}
