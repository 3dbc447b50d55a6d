# Sourced: lists the CPython versions the project supports that this machine has.
SUPPORTED_VERSIONS=${SUPPORTED_VERSIONS:-"3.8 3.9 3.10 3.11 3.12 3.13"}

available_versions() {
    local version
    for version in $SUPPORTED_VERSIONS; do
        if (command -v pyenv >/dev/null 2>&1 && pyenv prefix "$version" >/dev/null 2>&1) \
            || command -v "python$version" >/dev/null 2>&1; then
            echo "$version"
        fi
    done
}
