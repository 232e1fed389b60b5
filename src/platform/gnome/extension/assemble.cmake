# Writes one build of the extension: cmake -DENTRY=<extension-NN.js>
# -DSERVICE=<service.js> -DMETADATA=<metadata.json.in> -DUUID=... -DVERSION=...
# -DSHELL_VERSIONS=43,44 -DOUT=<folder> -P assemble.cmake
cmake_minimum_required(VERSION 3.25)
file(READ "${SERVICE}" service)
file(READ "${ENTRY}" entry)
string(REPLACE "@SERVICE@" "${service}" extension "${entry}")
file(WRITE "${OUT}/extension.js" "${extension}")

string(REPLACE "," "\", \"" versions "${SHELL_VERSIONS}")
set(SHELL_VERSIONS "[\"${versions}\"]")
configure_file("${METADATA}" "${OUT}/metadata.json" @ONLY)
