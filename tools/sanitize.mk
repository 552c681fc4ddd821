# Compiler settings for the AddressSanitizer and UndefinedBehaviorSanitizer
# build of `make sanitize`, read through R_MAKEVARS_USER. Every report stops
# the process (-fno-sanitize-recover), so the fuzz harness sees it as a
# crash of the call that caused it; float-cast-overflow is not part of
# "undefined" in gcc but guards the casts of positions to column indices.
SAN = -fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all -fno-omit-frame-pointer
CXX = g++ -std=gnu++14 $(SAN)
CXX11 = g++ $(SAN)
CXX14 = g++ $(SAN)
CXX17 = g++ $(SAN)
CXXFLAGS = -g -O1
CXX11FLAGS = -g -O1
CXX14FLAGS = -g -O1
CXX17FLAGS = -g -O1
