// module zel_stat
