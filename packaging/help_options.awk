# Reads a program's --help and prints what its completion needs, one line each:
#   option <TAB> NAME <TAB> METAVAR   (METAVAR empty for an option that takes no value)
#   operand <TAB> METAVAR              (the arguments after the options, from the usage)
# An option counts as listed when it appears in the usage (the "Usage:" line and the
# indented lines after it) or opens an indented option line ("  -j, --jobs=N  ...").

function is_option(a_Word) { return a_Word ~ /^--?[A-Za-z][-A-Za-z0-9]*$/ }
function is_metavar(a_Word) { return a_Word ~ /^[A-Z][A-Z0-9_]*([,.][A-Za-z0-9_]+)*$/ }

# The options a word group names take a_Metavar; an option keeps a value it has from elsewhere.
function record(a_Names, a_Count, a_Metavar,    i)
{
    for (i = 1; i <= a_Count; i++)
    {
        if (!(a_Names[i] in g_Metavar))
        {
            g_Order[++g_Options] = a_Names[i]
            g_Metavar[a_Names[i]] = ""
        }
        if (a_Metavar != "")
        {
            g_Metavar[a_Names[i]] = a_Metavar
        }
    }
}

# A usage line: "[-j N]", "--tiles DIR", "[--json]", "[--a | --b]", "(-o DIR | --c)",
# "PATH...", "[FILE]...".
function read_usage(a_Line,    Words, Count, i, Word, Closed, Names, Value)
{
    Count = split(a_Line, Words, /[ \t]+/)
    for (i = 1; i <= Count; i++)
    {
        Word = Words[i]
        gsub(/^[[(]+/, "", Word)
        Closed = (Word ~ /[])]/)
        Value = ""
        if (Word ~ /^-[^[]*\[=/)
        {
            Word = substr(Word, 1, index(Word, "[") - 1)
            Closed = 1
        }
        gsub(/[])|]+/, "", Word)
        gsub(/\.\.\.$/, "", Word)
        if (Word ~ /=/)
        {
            Value = substr(Word, index(Word, "=") + 1)
            Word = substr(Word, 1, index(Word, "=") - 1)
        }
        if (is_option(Word))
        {
            Names[1] = Word
            if ((Value == "") && !Closed && (i < Count))
            {
                Value = Words[i + 1]
                gsub(/[][()|]+/, "", Value)
                gsub(/\.\.\.$/, "", Value)
                if (is_metavar(Value))
                {
                    i++
                }
                else
                {
                    Value = ""
                }
            }
            record(Names, 1, Value)
        }
        else if (is_metavar(Word) && (Word != "OPTION"))
        {
            g_Operand = Word
        }
    }
}

# An option line: options, each maybe with "=VALUE" or "[=VALUE]" (a value that must be
# attached, so nothing to complete) or followed by one VALUE, then the text.
function read_option_line(a_Line,    Words, Count, i, Word, Names, Named, Value, AfterOption)
{
    Count = split(a_Line, Words, /[ \t]+/)
    Named = 0
    Value = ""
    AfterOption = 0
    for (i = 1; i <= Count; i++)
    {
        Word = Words[i]
        if (Word == "")
        {
            continue
        }
        sub(/,$/, "", Word)
        if (Word ~ /^-[^[]*\[=/)
        {
            Word = substr(Word, 1, index(Word, "[") - 1)
        }
        else if (Word ~ /^-.*=/)
        {
            Value = substr(Word, index(Word, "=") + 1)
            Word = substr(Word, 1, index(Word, "=") - 1)
        }
        if (is_option(Word))
        {
            Names[++Named] = Word
            AfterOption = 1
            continue
        }
        if (AfterOption && is_metavar(Word))
        {
            Value = Word
            AfterOption = 0
            continue
        }
        break
    }
    record(Names, Named, Value)
}

/^Usage:/ { InUsage = 1; g_Program = $2; read_usage(substr($0, 7)); next }
InUsage && /^[ \t]/ { read_usage($0); next }
{ InUsage = 0 }
/^[ \t]+-/ { read_option_line($0) }

END {
    for (i = 1; i <= g_Options; i++)
    {
        printf "option\t%s\t%s\n", g_Order[i], g_Metavar[g_Order[i]]
    }
    if (g_Operand != "")
    {
        printf "operand\t%s\n", g_Operand
    }
}
