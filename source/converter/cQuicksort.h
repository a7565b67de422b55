// In-place ascending sort of int arrays; the region walk sorts its chunk offsets with it.
#pragma once

class cQuicksort
{
  public:
    // Sorts a_Values[a_Left..a_Right] (both inclusive) ascending.
    void quicksort(int* a_Values, int a_Left, int a_Right);
    // Orders the first, middle and last values, parks the median at a_Right - 1 and
    // returns the middle index, from which partition takes its pivot.
    int median3(int* a_Values, int a_Left, int a_Right);
    // Moves values not above the pivot to its left; returns the pivot's final index.
    int partition(int* a_Values, int a_Left, int a_Right, int a_PivotIndex);
    void swap(int& a_First, int& a_Second);
};
