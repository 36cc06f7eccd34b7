# Sourced by the search benchmarks: installs ripgrep and fd when missing and
# builds the tree they search once under $TREE ($COPIES copies).
# The references: ripgrep and fd, from Debian's packages.
if ! command -v rg >/dev/null || ! command -v fdfind >/dev/null; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get install -y -qq --no-install-recommends ripgrep fd-find >/dev/null
fi

# The tree: copies of the C++ and Python headers (hard links where the file
# system allows), a git repository with a .gitignore.
if [ ! -f "$TREE/.ready" ]; then
  rm -rf "$TREE"
  mkdir -p "$TREE"
  py=$(ls -d /usr/include/python3* | head -1)
  for i in $(seq 1 "$COPIES"); do
    mkdir -p "$TREE/copy$i"
    cp -al /usr/include/c++ "$TREE/copy$i/c++" 2>/dev/null || cp -a /usr/include/c++ "$TREE/copy$i/c++"
    cp -al "$py" "$TREE/copy$i/python" 2>/dev/null || cp -a "$py" "$TREE/copy$i/python"
  done
  git init -q "$TREE"
  printf '*.tcc\nprofile/\n' > "$TREE/.gitignore"
  touch "$TREE/.ready"
fi
