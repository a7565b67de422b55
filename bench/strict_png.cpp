// Checks PNG files with the tests' strict reader: "path: what is wrong" for each that fails it.
//
//   strict_png FILE...      exit 0 when every file passes, 1 otherwise
#include "StrictPng.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    int Status = 0;
    for (int Index = 1; Index < argc; ++Index)
    {
        const std::string Problem = StrictPng::CheckFile(argv[Index]);
        if (!Problem.empty())
        {
            fprintf(stderr, "%s: %s\n", argv[Index], Problem.c_str());
            Status = 1;
        }
    }
    return Status;
}
