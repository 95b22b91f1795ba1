# fish completion for vorlen-cli and vorlen-client. Installed once under
# each program's name; each copy completes the program it is named after.

set -l programs (string replace -r '\.fish$' '' -- (status basename))
contains -- $programs vorlen-cli vorlen-client
or set programs vorlen-cli vorlen-client

# True while the command word is still to come: nothing typed after the
# program but its own options (--server takes the next word as its value).
# A word that is not a command ends the completion, as it ends the program.
function __vorlen_before_command
    set -l words (commandline -opc)
    set -e words[1]
    while set -q words[1]
        switch $words[1]
            case --server
                set -e words[1..2]
            case '-*'
                set -e words[1]
            case '*'
                return 1
        end
    end
end

# True when exactly $argv[2] operands follow the command word $argv[1]
# (for download, whose only option takes no value).
function __vorlen_operands_after --argument-names command count
    set -l words (commandline -opc)
    set -l at (contains -i -- $command $words); or return 1
    set -l operands (string match -v -- '-*' $words[(math $at + 1)..-1])
    test (count $operands) -eq $count
end

# Archives, and directories to reach one: fish's suffix helper lists every
# other file as well.
function __vorlen_archives
    __fish_complete_suffix .tar.gz | string match -r -- '^.*(?:\.tar\.gz|/)$'
end

for program in $programs
    set -l commands list upload download install scan-local wizard-upload wizard-install
    set -l installs install wizard-install
    set -l bottles_dir_users install scan-local wizard-upload wizard-install
    if contains -- $program vorlen-client
        # The reduced program has no wizard-install; the word is not
        # completed further.
        set -e commands[-1]
        set installs install
        set bottles_dir_users install scan-local wizard-upload
    end
    set -l first __vorlen_before_command

    complete -c $program -f
    complete -c $program -n "$first; or __fish_seen_subcommand_from $commands" \
        -s h -l help -d 'Show help and exit'
    complete -c $program -n $first -l server -x -d 'Base URL of the Drovane Server'
    complete -c $program -n $first -a list -d 'List all archives stored on the server'
    complete -c $program -n $first -a upload -d 'Upload an archive file to the server'
    complete -c $program -n $first -a download -d 'Download an archive file from the server'
    complete -c $program -n $first -a install -d 'Install a bottle from the server'
    complete -c $program -n $first -a scan-local -d 'List the bottles on this computer'
    complete -c $program -n $first -a wizard-upload -d 'Pick a local bottle, pack and upload it'
    contains -- $program vorlen-client
    or complete -c $program -n $first -a wizard-install -d 'Pick an archive and install it'

    set -l upload "__fish_seen_subcommand_from upload"
    complete -c $program -n $upload -l name -x -d 'Display name of the archive (required)'
    complete -c $program -n $upload -l bottle-name -x -d 'Bottles directory name'
    complete -c $program -n $upload -l description -x -d 'Free-text description'
    complete -c $program -n $upload -l tags -x -d 'Comma-separated tags'
    complete -c $program -n $upload -l arch -x -a 'win32 win64' -d 'Windows architecture'
    complete -c $program -n $upload -l runner -x -d 'Wine/Proton runner'
    complete -c $program -n $upload -l windows-version -x -d 'Emulated Windows version'
    complete -c $program -n $upload -a '(__vorlen_archives)'

    # The first operand is an archive ID, the second the destination.
    complete -c $program -n "__vorlen_operands_after download 1" \
        -a '(__fish_complete_directories)'

    complete -c $program -n "__fish_seen_subcommand_from $bottles_dir_users" \
        -l bottles-dir -x -a '(__fish_complete_directories)' -d 'Local Bottles data directory'
    complete -c $program -n "__fish_seen_subcommand_from $installs" \
        -l replace -d 'Overwrite an existing local bottle'
    complete -c $program -n "__fish_seen_subcommand_from scan-local" \
        -l json -d 'Output a JSON array'
end
