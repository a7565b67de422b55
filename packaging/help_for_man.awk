# Reads a program's --help and prints it as help2man reads a page out of it, the words
# unchanged, so that the page's SYNOPSIS, DESCRIPTION, OPTIONS and EXIT STATUS are --help's:
# - the usage (the "Usage:" line and the indented lines after it): each form on one line,
#   the forms after the first as "  or:  NAME ..." (help2man takes an indented line that
#   wraps a form for the start of the DESCRIPTION);
# - the paragraphs of text, in their order, for the DESCRIPTION;
# - "Options:", then the paragraphs that open with an option line ("  -j, --jobs N ...");
# - "*Exit status*", then the paragraph that opens "Exit status:" (that line left out).

function flush_paragraph()
{
    if (g_Paragraph == "")
    {
        return
    }
    if (g_Paragraph ~ /^Exit status:/)
    {
        sub(/^Exit status:[ \t]*\n?/, "", g_Paragraph)
        g_Exit = g_Exit g_Paragraph "\n"
    }
    else if (g_Paragraph ~ /^[ \t]+-/)
    {
        g_Options = g_Options g_Paragraph "\n"
    }
    else
    {
        g_Text = g_Text g_Paragraph "\n"
    }
    g_Paragraph = ""
}

/^Usage:/ && g_Program == "" {
    g_Program = $2
    g_Forms[++g_FormCount] = substr($0, 8)
    g_InUsage = 1
    next
}
g_InUsage && /^[ \t]/ {
    Line = $0
    sub(/^[ \t]+(or:[ \t]+)?/, "", Line)
    if (index(Line, g_Program " ") == 1 || Line == g_Program)
    {
        g_Forms[++g_FormCount] = Line
    }
    else
    {
        g_Forms[g_FormCount] = g_Forms[g_FormCount] " " Line
    }
    next
}
{ g_InUsage = 0 }
/^[ \t]*$/ { flush_paragraph(); next }
{ g_Paragraph = g_Paragraph $0 "\n" }

END {
    flush_paragraph()
    for (i = 1; i <= g_FormCount; i++)
    {
        Form = g_Forms[i]
        gsub(/[ \t]+/, " ", Form)
        sub(/^ /, "", Form)
        sub(/ $/, "", Form)
        printf "%s%s\n", (i == 1 ? "Usage: " : "  or:  "), Form
    }
    printf "\n%s", g_Text
    if (g_Options != "")
    {
        printf "Options:\n%s", g_Options
    }
    if (g_Exit != "")
    {
        printf "*Exit status*\n%s", g_Exit
    }
}
