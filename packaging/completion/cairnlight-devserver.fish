# fish completion for cairnlight-devserver

set -l commands add-user remove-user list-users publish list-builds rollback prune keygen serve
complete -c cairnlight-devserver -f
complete -c cairnlight-devserver -s h -l help -d 'Show help'
complete -c cairnlight-devserver -n "not __fish_seen_subcommand_from $commands" -a add-user -d 'Add or replace an account'
complete -c cairnlight-devserver -n "not __fish_seen_subcommand_from $commands" -a remove-user -d 'Remove an account'
complete -c cairnlight-devserver -n "not __fish_seen_subcommand_from $commands" -a list-users -d 'List the accounts'
complete -c cairnlight-devserver -n "not __fish_seen_subcommand_from $commands" -a publish -d 'Publish a build as the latest'
complete -c cairnlight-devserver -n "not __fish_seen_subcommand_from $commands" -a list-builds -d 'List the published versions'
complete -c cairnlight-devserver -n "not __fish_seen_subcommand_from $commands" -a rollback -d 'Make a published version the latest'
complete -c cairnlight-devserver -n "not __fish_seen_subcommand_from $commands" -a prune -d 'Remove old versions and unused chunks'
complete -c cairnlight-devserver -n "not __fish_seen_subcommand_from $commands" -a keygen -d 'Write a signing key pair'
complete -c cairnlight-devserver -n "not __fish_seen_subcommand_from $commands" -a serve -d 'Serve the accounts and builds'
complete -c cairnlight-devserver -n '__fish_seen_subcommand_from add-user remove-user list-users serve' -l accounts -r -F -d 'Accounts file'
complete -c cairnlight-devserver -n '__fish_seen_subcommand_from add-user remove-user list-users serve' -l database -r -F -d 'SQLite file or postgresql:// URL'
complete -c cairnlight-devserver -n '__fish_seen_subcommand_from serve' -l trusted-proxy -r -d 'Proxy address or CIDR range'
complete -c cairnlight-devserver -n '__fish_seen_subcommand_from publish list-builds rollback prune serve' -l builds -r -a '(__fish_complete_directories)' -d 'Builds directory'
complete -c cairnlight-devserver -n '__fish_seen_subcommand_from publish' -l version -x -d 'Version to publish'
complete -c cairnlight-devserver -n '__fish_seen_subcommand_from publish' -F
complete -c cairnlight-devserver -n '__fish_seen_subcommand_from prune' -l keep -x -d 'Most recent versions to keep'
complete -c cairnlight-devserver -n '__fish_seen_subcommand_from publish rollback' -l signing-key -r -F -d 'Secret key that signs the build'
complete -c cairnlight-devserver -n '__fish_seen_subcommand_from publish rollback' -l config -r -F -d 'Configuration file'
complete -c cairnlight-devserver -n '__fish_seen_subcommand_from keygen' -l out -r -F -d 'Secret key file to write (and FILE.pub)'
complete -c cairnlight-devserver -n '__fish_seen_subcommand_from serve' -l config -r -F -d 'Configuration file'
complete -c cairnlight-devserver -n '__fish_seen_subcommand_from serve' -l token-key -r -F -d 'Token signing key file'
# Both serve and the one-account form listen.
complete -c cairnlight-devserver -n "__fish_seen_subcommand_from serve; or not __fish_seen_subcommand_from $commands" -l host -x -d 'Address to bind'
complete -c cairnlight-devserver -n "__fish_seen_subcommand_from serve; or not __fish_seen_subcommand_from $commands" -l port -x -d 'Port to bind'
complete -c cairnlight-devserver -n "__fish_seen_subcommand_from serve; or not __fish_seen_subcommand_from $commands" -l token-ttl -x -d 'Access token lifetime (s)'
complete -c cairnlight-devserver -n "__fish_seen_subcommand_from serve; or not __fish_seen_subcommand_from $commands" -l download-base -x -d 'Redirect downloads to URL'
complete -c cairnlight-devserver -n "__fish_seen_subcommand_from serve; or not __fish_seen_subcommand_from $commands" -l max-connections -x -d 'Connections open at once'
complete -c cairnlight-devserver -n "__fish_seen_subcommand_from serve; or not __fish_seen_subcommand_from $commands" -l max-connections-per-address -x -d 'Connections from one address'
# The one-account form.
set -l one "not __fish_seen_subcommand_from $commands"
complete -c cairnlight-devserver -n $one -l user -x -d 'Account name'
complete -c cairnlight-devserver -n $one -l email -x -d 'Account e-mail address'
complete -c cairnlight-devserver -n $one -l password-file -r -F -d 'File holding the password'
complete -c cairnlight-devserver -n $one -l password-env -x -a '(set -n)' -d 'Variable holding the password'
complete -c cairnlight-devserver -n $one -l build -r -F -d 'Build archive'
complete -c cairnlight-devserver -n $one -l version -x -d 'Version, or alone: print ours'
