/*
 * Sorts a range of ints in place: median3 orders three samples, partition splits the range around
 * one value, and quicksort goes on with both sides of it.
 */
#include "converter/cQuicksort.h"

void cQuicksort::quicksort(int* a_Values, int a_Left, int a_Right)
{
    // The right-hand range loops instead of recursing, which bounds the depth on one side.
    while (a_Left < a_Right)
    {
        // Split is the pivot's final place, so neither side includes it and both are shorter than
        // the range.
        int Split = partition(a_Values, a_Left, a_Right, median3(a_Values, a_Left, a_Right));
        quicksort(a_Values, a_Left, Split - 1);
        a_Left = Split + 1;
    }
}

int cQuicksort::median3(int* a_Values, int a_Left, int a_Right)
{
    int Center = (a_Left + a_Right) / 2;
    if (a_Values[Center] < a_Values[a_Left])
    {
        swap(a_Values[a_Left], a_Values[Center]);
    }
    if (a_Values[a_Right] < a_Values[a_Left])
    {
        swap(a_Values[a_Left], a_Values[a_Right]);
    }
    if (a_Values[a_Right] < a_Values[Center])
    {
        swap(a_Values[Center], a_Values[a_Right]);
    }
    swap(a_Values[Center], a_Values[a_Right - 1]);
    return Center;
}

int cQuicksort::partition(int* a_Values, int a_Left, int a_Right, int a_PivotIndex)
{
    int Pivot = a_Values[a_PivotIndex];
    swap(a_Values[a_PivotIndex], a_Values[a_Right]);
    int Store = a_Left;
    // Values before Store are at most the pivot. {5, 2, 9, 4} with pivot 4 becomes {2, 5, 9, 4}
    // with Store 1, and the last swap gives {2, 4, 9, 5}.
    for (int Index = a_Left; Index < a_Right; ++Index)
    {
        if (a_Values[Index] <= Pivot)
        {
            swap(a_Values[Index], a_Values[Store]);
            ++Store;
        }
    }
    swap(a_Values[Store], a_Values[a_Right]);
    return Store;
}

void cQuicksort::swap(int& a_First, int& a_Second)
{
    int Kept = a_First;
    a_First = a_Second;
    a_Second = Kept;
}
