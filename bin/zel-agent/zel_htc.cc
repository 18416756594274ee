// module zel_htc
