# fish completion for cairnlight

set -l commands login status update verify repair play sign-out invoke
complete -c cairnlight -f
complete -c cairnlight -n "not __fish_seen_subcommand_from $commands" -l version -d 'Print the version'
complete -c cairnlight -s h -l help -d 'Show help'
complete -c cairnlight -n "not __fish_seen_subcommand_from $commands" -a login -d 'Sign in and keep the session'
complete -c cairnlight -n "not __fish_seen_subcommand_from $commands" -a status -d 'Session, versions and install directory'
complete -c cairnlight -n "not __fish_seen_subcommand_from $commands" -a update -d 'Install the latest build'
complete -c cairnlight -n "not __fish_seen_subcommand_from $commands" -a verify -d 'Check the installed files'
complete -c cairnlight -n "not __fish_seen_subcommand_from $commands" -a repair -d 'Fetch again what verify finds'
complete -c cairnlight -n "not __fish_seen_subcommand_from $commands" -a play -d 'Start the game'
complete -c cairnlight -n "not __fish_seen_subcommand_from $commands" -a sign-out -d 'Forget the session'
complete -c cairnlight -n "not __fish_seen_subcommand_from $commands" -a invoke -d 'Run one launcher command'
complete -c cairnlight -n '__fish_seen_subcommand_from update verify' -l full -d 'Whole archive / every byte'
complete -c cairnlight -n '__fish_seen_subcommand_from update repair' -l limit-rate -x -d 'Cap the download rate (bytes/s; K, M, G)'
complete -c cairnlight -n '__fish_seen_subcommand_from invoke' \
    -a 'login load_saved_session save_saved_session sign_out check_update download_and_install launch_game'
