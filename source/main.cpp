// The batch driver: converts every region file in "region/" into a chunk pack in "world/".
#include "cDeOrvash.h"
#include "cTimer.h"

#include <dirent.h>
#include <malloc.h>

#include <ctime>
#include <iostream>
#include <string>

namespace
{

// The text before the first ".", or all of it when there is none.
std::string UpToDot(const std::string& a_Text)
{
    return a_Text.substr(0, a_Text.find('.'));
}

// The text after the first ".", or all of it when there is none.
std::string AfterDot(const std::string& a_Text)
{
    size_t Dot = a_Text.find('.');
    return (Dot == std::string::npos) ? a_Text : a_Text.substr(Dot + 1);
}

// r.-3.12.mcr gives X-3_Z12.pak; the first two characters are skipped unseen, and the
// coordinates are copied as they stand.
std::string PackNameFor(const std::string& a_EntryName)
{
    std::string Remainder = a_EntryName.substr(2);
    return "X" + UpToDot(Remainder) + "_Z" + UpToDot(AfterDot(Remainder)) + ".pak";
}

} // namespace

int main()
{
    // Every chunk allocates and frees the same few large buffers; keeping the freed memory
    // in the heap spares the kernel from handing out (and zeroing) those pages again.
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    mallopt(M_MMAP_THRESHOLD, 16 << 20);
    cTimer Timer;
    long RunStart = clock();
    DIR* Listing = opendir("region/");
    if (Listing != nullptr)
    {
        while (dirent* Entry = readdir(Listing))
        {
            std::string EntryName = Entry->d_name;
            if (EntryName.find(".mcr") == std::string::npos)
            {
                continue;
            }
            std::string PackName = PackNameFor(EntryName);
            long ConversionStart = clock();
            cDeOrvash Converter;
            Converter.Converter(EntryName, PackName);
            std::cout << "Time to convert chunk: " << Timer.diffclock(clock(), ConversionStart)
                      << " Seconds" << std::endl;
        }
        closedir(Listing);
    }
    std::cout << "Time to complete converter: " << Timer.diffclock(clock(), RunStart) << " Seconds"
              << std::endl;
    return 0;
}
