# fish completion for vorlen-cli and client. Installed once under each
# program's name; each copy completes the program it is named after.

set -l programs (string replace -r '\.fish$' '' -- (status basename))
contains -- $programs vorlen-cli client; or set programs vorlen-cli client

for program in $programs
    set -l commands list upload download install scan-local wizard-upload wizard-install
    test $program = client; and set -e commands[-1]
    set -l none "not __fish_seen_subcommand_from $commands"

    complete -c $program -f
    complete -c $program -s h -l help -d 'Show help and exit'
    complete -c $program -n $none -l server -x -d 'Base URL of the Drovane Server'
    complete -c $program -n $none -a list -d 'List all archives stored on the server'
    complete -c $program -n $none -a upload -d 'Upload an archive file to the server'
    complete -c $program -n $none -a download -d 'Download an archive file from the server'
    complete -c $program -n $none -a install -d 'Install a bottle from the server'
    complete -c $program -n $none -a scan-local -d 'List the bottles on this computer'
    complete -c $program -n $none -a wizard-upload -d 'Pick a local bottle, pack and upload it'
    test $program = client
    or complete -c $program -n $none -a wizard-install -d 'Pick an archive and install it'

    set -l upload "__fish_seen_subcommand_from upload"
    complete -c $program -n $upload -l name -x -d 'Display name of the archive (required)'
    complete -c $program -n $upload -l bottle-name -x -d 'Bottles directory name'
    complete -c $program -n $upload -l description -x -d 'Free-text description'
    complete -c $program -n $upload -l tags -x -d 'Comma-separated tags'
    complete -c $program -n $upload -l arch -x -a 'win32 win64' -d 'Windows architecture'
    complete -c $program -n $upload -l runner -x -d 'Wine/Proton runner'
    complete -c $program -n $upload -l windows-version -x -d 'Emulated Windows version'
    complete -c $program -n $upload -k -a '(__fish_complete_suffix .tar.gz)'

    complete -c $program -n "__fish_seen_subcommand_from download" \
        -a '(__fish_complete_directories)'

    complete -c $program -n "__fish_seen_subcommand_from install scan-local wizard-upload wizard-install" \
        -l bottles-dir -x -a '(__fish_complete_directories)' -d 'Local Bottles data directory'
    complete -c $program -n "__fish_seen_subcommand_from install wizard-install" \
        -l replace -d 'Overwrite an existing local bottle'
    complete -c $program -n "__fish_seen_subcommand_from scan-local" \
        -l json -d 'Output a JSON array'
end
